// phone-sim: a simulated Pelmora phone on the command line. It prints one JSON line
// with its pin, port and verification code, and runs until its standard input closes
// or it gets SIGINT or SIGTERM. With -log every request follows as a JSON line. With
// -link-address the line also carries the accountless invitation naming that address,
// and accountless pairing polls (through a link to this phone) answer as the other
// -link flags say.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/stop_signals.h"
#include "tools/phone-sim/mdns_responder.h"
#include "tools/phone-sim/phone_sim.h"
#include "tools/phone-sim/sim_duvurad.h"
#include "tools/phone-sim/sim_pairing.h"

namespace {

// The defaults named here are only text. The values come from the option structs and
// `phoneSim::defaultPort`, so a change there needs one here too.
constexpr const char* usage =
    "Usage of phone-sim:\n"
    "  -approve-link\n    \tanswer accountless pairing polls \"paired\" rather than \"waiting\"\n"
    "  -key-dir string\n    \tfolder of the phone's key and certificate (required)\n"
    "  -link-address string\n    \tthe link address of the accountless invitation to print\n"
    "  -link-connection string\n    \tthe connection address handed back by accountless and local pairing\n"
    "  -link-token-bytes int\n    \tthe length of the accountless pairing token (default 64)\n"
    "  -listen string\n    \taddress to listen on (default 127.0.0.1)\n"
    "  -log\n    \tprint every request as a JSON line\n"
    "  -mdns\n    \tannounce the phone by mDNS from its listen address (IPv4)\n"
    "  -model string\n    \tthe phone's model (default Pixel Sim)\n"
    "  -name string\n    \tthe phone's name (default Pelmora Phone)\n"
    "  -port int\n    \tport to listen on, 0 for any (default 47820)\n"
    "  -refuse-link\n    \tanswer accountless pairing polls 403\n"
    "  -rotate-key\n    \tmake a new key and certificate (a new pin)\n";

// Held for the write and the flush together, so that lines printed from different threads cannot
// mix.
std::mutex outputMu;

// Flushed line by line because stdout is fully buffered when it is a pipe, and a script waiting
// for the first line would otherwise not get it.
void printLine(std::string line) {
    line += '\n';
    std::lock_guard lock(outputMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Code 2 is for mistakes on the command line and adds the usage text; code 1 is for a start that
// failed and prints the message alone. The code is returned so that main can pass it straight on.
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "%s\n%s", message.c_str(), code == 2 ? usage : "");
    return code;
}

// The comma operator stores the parsed value in `out` and then returns true for "understood", so
// "false" also returns true. Text that is not understood leaves `out` as it was.
bool boolValue(const std::string& text, bool& out) {
    if (text == "true" || text == "1") return out = true, true;
    if (text == "false" || text == "0") return out = false, true;
    return false;
}

// Standard input that can close: a pipe, a socket or a terminal. /dev/null or a file
// (a sim started in the background of a script) would end the sim at once.
bool stdinCanSignalEnd() {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0) return false;
    // A terminal is a character device just as /dev/null is, so the file mode cannot tell them
    // apart and isatty has to.
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before anything that may start a thread, since a new thread inherits the signal mask
    // of the one that starts it.
    const sigset_t stopSignals = pelmora::blockStopSignals();

    pelmora::phoneSimOptions options;
    options.port = pelmora::phoneSim::defaultPort;
    bool log = false;
    bool mdns = false;
    std::string linkAddress;
    pelmora::simDuvuradBehaviour link;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        if (name.size() < 2 || name[0] != '-') return fail(2, "unexpected argument: " + name);
        // One or two dashes mean the same, so "-port" and "--port" are one flag.
        name.erase(0, name[1] == '-' ? 2 : 1);
        std::string value;
        bool hasValue = false;
        // Split at the first equals sign: "-name=a=b" gives the value "a=b", and "-name=" gives an
        // empty value that still counts as given.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            std::fputs(usage, stderr);
            return 0;
        }
        bool* flag = name == "log"            ? &log
                     : name == "mdns"         ? &mdns
                     : name == "rotate-key"   ? &options.rotateKey
                     : name == "approve-link" ? &link.approved
                     : name == "refuse-link"  ? &link.refuse
                                              : nullptr;
        // A bare flag turns the option on and never takes the next argument. "-log=false" turns it
        // off, while "-log false" ends with "false" refused as an unexpected argument.
        if (flag) {
            if (!hasValue) *flag = true;
            else if (!boolValue(value, *flag)) return fail(2, "bad value for -" + name + ": " + value);
            continue;
        }
        std::string* text = name == "key-dir"           ? &options.keyDir
                            : name == "listen"          ? &options.listenAddress
                            : name == "name"            ? &options.name
                            : name == "model"           ? &options.model
                            : name == "link-address"    ? &linkAddress
                            : name == "link-connection" ? &link.connection
                                                        : nullptr;
        // Unknown names are refused before a value is looked for, so the message names the real
        // mistake.
        if (!text && name != "port" && name != "link-token-bytes")
            return fail(2, "flag provided but not defined: -" + name);
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail(2, "flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like: "-name -log" names the phone
            // "-log" and does not turn logging on.
            value = args[++i];
        }
        if (text) {
            *text = value;
            continue;
        }
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        // The whole text must be digits: "80x" stops parsing early, and "-1" fails because an
        // unsigned parse takes no sign. The port's upper limit of 65535 holds for the token length
        // as well.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || number > 65535) {
            return fail(2, "bad value for -" + name + ": " + value);
        }
        if (name == "port") options.port = static_cast<unsigned short>(number);
        else link.tokenBytes = number;
    }
    if (options.keyDir.empty()) return fail(2, "-key-dir is required");
    if (log) {
        options.onRequest = [](const pelmora::loggedRequest& r) { printLine(pelmora::requestJsonLine(r)); };
    }

    // Copies the address and the name now, because `options` is moved away on the next line.
    pelmora::mdnsResponderOptions announce{.address = options.listenAddress, .instance = options.name};
    auto sim = pelmora::phoneSim::start(std::move(options));
    if (!sim) return fail(1, "phone-sim: " + sim.error().message());
    std::unique_ptr<pelmora::mdnsResponder> responder;
    if (mdns) {
        // Filled in only once the phone listens: with "-port 0" the real port is not known
        // earlier.
        announce.servicePort = (*sim)->port();
        auto started = pelmora::mdnsResponder::start(std::move(announce));
        if (!started) return fail(1, "phone-sim: " + started.error().message());
        responder = std::move(*started);
    }

    (*sim)->duvurad().setBehaviour(link);
    // A local pairing is answered with the same connection address, for the core's
    // accountless branch.
    auto local = (*sim)->pairing().behaviour();
    // Changes one field of the current behaviour and puts the whole back, so the other pairing
    // settings stay as they were.
    local.accountlessConnection = link.connection;
    (*sim)->pairing().setBehaviour(local);

    // Printed after the phone has started and its behaviours are set, so whoever waits for this
    // line can connect at once and get the answers the flags ask for.
    pelmora::jsonWriter line;
    line.beginObject();
    if (!linkAddress.empty()) line.member("invitation", (*sim)->duvurad().invitation(linkAddress));
    line.member("pin", (*sim)->pin())
        .member("port", static_cast<int>((*sim)->port()))
        .member("type", "phone")
        .member("verification", (*sim)->verificationCode())
        .endObject();
    printLine(std::move(line).text());

    // The input itself is thrown away; its end or a read error leaves the loop. The thread is
    // detached because it may sit in read when a signal stops the program, and joining it would
    // then hang the exit.
    if (stdinCanSignalEnd()) {
        // The end of standard input wakes the signal wait below.
        std::thread([] {
            char buf[4096];
            while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    pelmora::waitForStop(stopSignals);
    // The announcement is withdrawn first, so that it does not outlive the phone it points to.
    if (responder) responder->stop();
    (*sim)->stop();
    return 0;
}
