// pelmora-demo: the real core with a simulated tailnet and simulated phones. It prints
// the core's shell line, one line per phone with how to pair it, and runs until its
// standard input closes or it gets SIGINT or SIGTERM.
//
//   pelmora-demo [-dir <state directory>] [-phones <folder of the phones' keys>]
//                [-licenses-dir <folder>] [-shell-port <port; 0 lets the system choose>]
//                [-version <controller version>]
//                [-release-site <https base ending in "/">] [-release-ca <PEM file>]
//                [-tailnet simulated|system]
//
// With "-tailnet system" the core runs as in production, with the system daemon's node,
// pointed at a fake Tailscale daemon on a socket in the phones' folder that serves the
// same tailnet in userspace networking and relays its dials to the phones.
//
// Without -release-site the update check asks the product's release site, as
// pelmora-core does; with it, and the authority of that site's certificate, a release
// server of one's own can be tried. An unknown flag is an error.
//
// The phones: two on the tailnet (one online, one offline); one reached by a simulated
// accountless link, which pairs by the invitation the demo prints; as root, two more on
// a local network of the demo's own (demo_lan.h), one of them also on the tailnet and
// one waiting to be paired by its code.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/base/heap.h"
#include "core/base/json.h"
#include "core/base/open_files.h"
#include "core/base/stop_signals.h"
#include "core/accountless/simulated_links.h"
#include "core/process/start.h"
#include "core/storage/atomic_file.h"
#include "core/updates/release_client.h"
#include "core/tailnet_sim/simulated_node.h"
#include "tools/fake-tailscaled/fake_tailscaled.h"
#include "tools/demo/demo_lan.h"
#include "tools/phone-sim/phone_sim.h"
#include "tools/phone-sim/sim_duvurad.h"
#include "tools/phone-sim/sim_pairing.h"

namespace {

using namespace pelmora;

struct tailnetPhone {
    const char* hostName;
    const char* overlayAddress;
    const char* model;
    bool online;
};

constexpr const char* accountlessName = "pelmora-pixel-9";
constexpr const char* accountlessModel = "Pixel 9";

constexpr tailnetPhone tailnetPhones[] = {
    {"pelmora-pixel-8", "100.101.102.11", "Pixel 8", true},
    {"pelmora-tablet", "100.101.102.13", "Tab S9", false},
};

// On the local network: the first is also on the tailnet, the second waits for its code.
constexpr const char* bothRoutesOverlay = "100.101.102.12";
std::vector<demo::lanPhone> lanPhoneList(const std::string& keys) {
    return {
        {.address = "10.213.47.2", .name = "pelmora-galaxy-s24", .label = "Galaxy S24", .model = "Galaxy S24",
         .keyDir = keys + "/pelmora-galaxy-s24"},
        {.address = "10.213.47.3", .name = "pelmora-pixel-7a", .label = "Pixel 7a", .model = "Pixel 7a",
         .keyDir = keys + "/pelmora-pixel-7a"},
    };
}

void printLine(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

void printPhone(const std::string& name, const std::string& ip, const std::string& route, const std::string& pair) {
    printLine(encodeStringMap({{"ip", ip}, {"name", name}, {"pair", pair}, {"route", route}, {"type", "phone"}}));
}

// The demo's flags, each with a value: "-name value", "-name=value", or with "--".
const char* const demoFlags[] = {"dir",     "phones",       "licenses-dir", "shell-port",
                                 "version", "release-site", "release-ca",   "tailnet"};

struct parsedFlags {
    std::map<std::string, std::string> values;
    std::string problem;  // empty when the command line is good
};

parsedFlags parseDemoFlags(const std::vector<std::string>& args) {
    parsedFlags out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            out.problem = "unexpected argument: " + arg;
            return out;
        }
        arg.erase(0, arg[1] == '-' ? 2 : 1);
        std::string name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (std::find(std::begin(demoFlags), std::end(demoFlags), name) == std::end(demoFlags)) {
            out.problem = "flag provided but not defined: -" + name;
            return out;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                out.problem = "flag needs an argument: -" + name;
                return out;
            }
            value = args[++i];
        }
        out.values[name] = *value;
    }
    return out;
}

std::string flagValue(const parsedFlags& flags, const std::string& name, std::string fallback) {
    auto it = flags.values.find(name);
    return it == flags.values.end() ? fallback : it->second;
}

tailnet::peerStatus peerOf(const std::string& hostName, const ipAddr& overlay, bool online) {
    return {.HostName = hostName,
            .UserID = 1,
            .AltSharerUserID = 0,
            .ShareeNode = false,
            .Tags = {},
            .TailscaleIPs = {overlay},
            .Online = online,
            .Active = online,
            .CurAddr = online ? "192.168.1.20:41641" : "",
            .PeerRelay = "",
            .Relay = "fra"};
}

constexpr const char* demoSelfName = "pelmora-ctl-demo.tail-demo.ts.net.";
constexpr const char* demoSelfAddress = "100.100.1.1";

// The status the fake daemon serves: the simulated tailnet's, in the daemon's words.
boost::json::object daemonStatusOf(const std::vector<tailnet::peerStatus>& peers) {
    boost::json::object peerMap;
    int i = 0;
    for (const auto& p : peers) {
        boost::json::array addresses;
        for (const auto& a : p.TailscaleIPs) addresses.emplace_back(a.text());
        char key[80];
        std::snprintf(key, sizeof key, "nodekey:%064d", i++);
        peerMap[key] = boost::json::object{{"HostName", p.HostName},   {"UserID", p.UserID},
                                           {"TailscaleIPs", addresses}, {"Online", p.Online},
                                           {"Active", p.Active},        {"CurAddr", p.CurAddr},
                                           {"PeerRelay", p.PeerRelay},  {"Relay", p.Relay}};
    }
    return {{"BackendState", "Running"},
            {"TUN", false},
            {"TailscaleIPs", boost::json::array{demoSelfAddress}},
            {"Self", boost::json::object{{"DNSName", demoSelfName}, {"UserID", 1}, {"Online", true}}},
            {"Peer", std::move(peerMap)}};
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stopSignals = pelmora::blockStopSignals();
    pelmora::keepFreedMemory();
    pelmora::raiseOpenFileLimit();

    const auto args = parseDemoFlags(std::vector<std::string>(argv + 1, argv + argc));
    if (!args.problem.empty()) {
        std::fprintf(stderr, "pelmora-demo: %s\n", args.problem.c_str());
        return 2;
    }
    const std::string dir = flagValue(args, "dir", "build/demo-state");
    const std::string phonesDir = flagValue(args, "phones", dir + "-phones");

    const std::string tailnetKind = flagValue(args, "tailnet", "simulated");
    if (tailnetKind != "simulated" && tailnetKind != "system") {
        std::fprintf(stderr, "pelmora-demo: -tailnet is \"simulated\" or \"system\"\n");
        return 2;
    }

    auto node = tailnet::simulatedNode::create();
    node->setBackendState("Running");
    node->setAddresses({*ipAddr::parse(demoSelfAddress)});
    node->setSelf(tailnet::selfStatus{.DNSName = demoSelfName, .UserID = 1, .Online = true, .Tags = {}});
    std::map<std::string, std::uint16_t> dialPorts;  // by overlay address
    node->setHasMonitor(true);

    std::vector<std::unique_ptr<phoneSim>> sims;
    std::vector<tailnet::peerStatus> peers;
    for (const auto& p : tailnetPhones) {
        auto sim = phoneSim::start({.keyDir = phonesDir + "/" + p.hostName,
                                    .rotateKey = false,
                                    .listenAddress = "127.0.0.1",
                                    .port = 0,
                                    .name = p.hostName,
                                    .model = p.model,
                                    .threads = 1,
                                    .onRequest = {}});
        if (!sim) {
            std::fprintf(stderr, "pelmora-demo: phone %s: %s\n", p.hostName, sim.error().message().c_str());
            return 1;
        }
        const ipAddr overlay = *ipAddr::parse(p.overlayAddress);
        // An offline peer has no way in: the core must see it fail, as a real one would.
        if (p.online) {
            (void)node->mapAddress(overlay, {boost::asio::ip::make_address("127.0.0.1"), (*sim)->port()});
            dialPorts[overlay.text()] = (*sim)->port();
        }
        peers.push_back(peerOf(p.hostName, overlay, p.online));
        sims.push_back(std::move(*sim));
    }

    // The accountless phone answers the pairing at once, as if its user approved it.
    auto links = simulatedLinks::create();
    auto linkSim = phoneSim::start({.keyDir = phonesDir + "/" + accountlessName,
                                    .rotateKey = false,
                                    .listenAddress = "127.0.0.1",
                                    .port = 0,
                                    .name = accountlessName,
                                    .model = accountlessModel,
                                    .threads = 1,
                                    .onRequest = {}});
    if (!linkSim) {
        std::fprintf(stderr, "pelmora-demo: phone %s: %s\n", accountlessName, linkSim.error().message().c_str());
        return 1;
    }
    const boost::asio::ip::tcp::endpoint linkEnd(boost::asio::ip::make_address("127.0.0.1"), (*linkSim)->port());
    const linkKey linkPeer = links->addPhone({{linkServicePort, linkEnd}, {linkPairingPort, linkEnd}});
    (*linkSim)->duvurad().setBehaviour({.approved = true, .refuse = false, .tokenBytes = 64,
                                        .connection = links->connectionAddress(linkPeer)});
    const std::string invitation = (*linkSim)->duvurad().invitation(links->invitationAddress(linkPeer));
    sims.push_back(std::move(*linkSim));

    const auto lanPhones = lanPhoneList(phonesDir);
    auto lan = demo::demoLan::start(lanPhones);
    std::string lanAbsent;
    if (lan) {
        // The first local phone is on the tailnet too: its service on loopback as well.
        auto& both = (*lan)->sim(0);
        auto port = both.addListener("127.0.0.1", 0);
        if (!port) {
            std::fprintf(stderr, "pelmora-demo: phone %s: %s\n", lanPhones[0].name.c_str(), port.error().message().c_str());
            return 1;
        }
        const ipAddr overlay = *ipAddr::parse(bothRoutesOverlay);
        (void)node->mapAddress(overlay, {boost::asio::ip::make_address("127.0.0.1"), *port});
        dialPorts[overlay.text()] = *port;
        peers.push_back(peerOf(lanPhones[0].name, overlay, true));
    } else {
        lanAbsent = lan.error().message();
    }
    node->setPeers(peers);

    std::unique_ptr<fakeTailscaled> daemon;
    if (tailnetKind == "system") {
        std::error_code ignored;
        std::filesystem::create_directories(phonesDir, ignored);
        daemon = std::make_unique<fakeTailscaled>(phonesDir + "/tailscaled.sock");
        daemon->setStatus(daemonStatusOf(peers));
        daemon->setDial(fakeTailscaled::dialMode::upgrade);
        for (const auto& [address, port] : dialPorts)
            daemon->mapDialHost(address, {boost::asio::ip::make_address("127.0.0.1"), port});
        try {
            daemon->start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pelmora-demo: tailscaled: %s\n", e.what());
            return 1;
        }
    }

    Options options;
    options.Dir = dir;
    // A development build of the controller, which every release is newer than.
    options.Version = flagValue(args, "version", "0.0.0-dev");
    if (const std::string site = flagValue(args, "release-site", ""); !site.empty()) {
        options.ReleaseSite = site.ends_with('/') ? site : site + "/";
        // Redirects may stay on the site's own host.
        if (auto address = parseAddress(options.ReleaseSite)) options.ReleaseHosts = {address->host};
    }
    if (const std::string ca = flagValue(args, "release-ca", ""); !ca.empty()) {
        auto pem = readFileAll(ca, 1024 * 1024);
        if (!pem) {
            std::fprintf(stderr, "pelmora-demo: -release-ca: %s\n", pem.error().message().c_str());
            return 2;
        }
        options.ReleaseTrust.assign(pem->begin(), pem->end());
    }
    options.LicensesDir = flagValue(args, "licenses-dir", "tools/demo/licenses");
    options.ProcessName = "pelmora-demo";
    options.Links = links;
    if (daemon) {
        options.TailscaledSocket = daemon->path();
    } else {
        options.Node = node;
    }
    options.Device = {.Name = "Demo Desktop", .Platform = "", .Model = "", .OS = ""};
    const std::string shellPort = flagValue(args, "shell-port", std::to_string(options.ShellPort));
    try {
        const unsigned long port = std::stoul(shellPort);
        if (port > 65535) throw std::out_of_range("port");
        options.ShellPort = static_cast<unsigned short>(port);
    } catch (const std::exception&) {
        std::fprintf(stderr, "pelmora-demo: -shell-port %s is not a port\n", shellPort.c_str());
        return 2;
    }
    auto core = Start(std::move(options));
    if (!core) {
        printLine(encodeStringMap({{"message", core.error().message()}, {"type", "error"}}));
        return 1;
    }
    printLine(encodeStringMap({{"type", "shell"}, {"url", (*core)->URL()}}));

    printPhone(tailnetPhones[0].hostName, tailnetPhones[0].overlayAddress, "tailnet",
               "open it from the home; the phone shows " + sims[0]->verificationCode());
    printPhone(tailnetPhones[1].hostName, tailnetPhones[1].overlayAddress, "tailnet", "offline");
    printPhone(accountlessName, "", "accountless link", "add it with this invitation: " + invitation);
    if (lan) {
        auto& both = (*lan)->sim(0);
        printPhone(lanPhones[0].name, bothRoutesOverlay, "tailnet, local network " + lanPhones[0].address,
                   "open it from the home; the phone shows " + both.verificationCode());
        auto& byCode = (*lan)->sim(1);
        printPhone(lanPhones[1].name, lanPhones[1].address, "local network",
                   "pair it by code " + byCode.pairing().code() + "; the phone shows " + byCode.verificationCode());
    } else {
        printLine(encodeStringMap({{"message", "the local-network phones are left out: " + lanAbsent}, {"type", "note"}}));
    }
    // Whoever reads these lines knows every phone from here on.
    printLine(encodeStringMap({{"type", "ready"}}));
    // The JSON line escapes the invitation's "&"; a person copies it from here.
    std::fprintf(stderr, "pelmora-demo: to pair %s, paste this invitation under Add device: %s\n", accountlessName,
                 invitation.c_str());

    // The end of standard input stops the demo as a signal does, on the main thread,
    // which takes everything down in order.
    std::thread([] {
        char buf[256];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();
    pelmora::waitForStop(stopSignals);
    (*core)->Stop();
    if (lan) lan->reset();
    for (auto& sim : sims) sim->stop();
    ::_exit(0);
}
