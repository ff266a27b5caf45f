// soak-bench: what bursts of load leave behind in the core, and how the shell answers
// while they run. It starts the real pelmora-core with a fresh state directory and, for
// each phase, prints the core's resident memory, its open files and the latency of
// "/api/state" (p50, p99) before the load, during it and some seconds after it ended:
//   bodies:     many connections each announcing an almost 1 MiB request body and
//               sending it slowly, held open together, then answered and closed;
//   writes:     many clients at once trusting pins ("/api/pin/reset") and storing
//               pairing tokens ("/api/token" POST) for their own phone addresses;
//   websockets: websockets opened, used once and closed in waves. The core binary
//               cannot reach a phone on loopback (its overlay node is the unavailable
//               one), so these run through relay-candidate, the core's proxy set alone
//               with a simulated tailnet, in front of a simulated phone in this
//               process; its figures are the proxy process's, without "/api/state".
// Only loopback traffic; every loop is bounded in count and time. It prints figures
// and asserts nothing.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_flags.h"
#include "bench/proxy_child.h"
#include "bench/soak_probe.h"
#include "bench/ws_client.h"
#include "core/base/fs.h"
#include "core/base/random.h"
#include "core/proxy/proxy.h"
#include "tools/phone-sim/phone_sim.h"

namespace pb = pelmora::bench;
using pelmora::error;
using pelmora::result;
using namespace std::chrono_literals;

namespace {

// The defaults and the --quick values are repeated here as text; the numbers in force are in
// settings and settingsFrom, so change both together.
constexpr const char* usage =
    "usage: soak-bench [--quick] [--phases \"bodies writes websockets\"] [--after SECONDS]\n"
    "                  [--connections N] [--body SIZE] [--writers N] [--write-seconds N]\n"
    "                  [--websockets N] [--wave N] [--core PATH] [--candidate PATH]\n"
    "  defaults: --after 10 --connections 300 --body 1020k --writers 100 --write-seconds 8\n"
    "            --websockets 16000 --wave 400\n"
    "  --quick: --after 5 --connections 100 --writers 30 --write-seconds 3 --websockets 2000 --wave 200\n"
    "  --core: the core (default: ../cmd/pelmora-core/pelmora-core beside this program)\n"
    "  --candidate: the proxy for the websockets (default: relay-candidate beside this program)\n";

// How long measureCore samples the shell for one row, and how long the fresh proxy is left idle
// before its first row.
constexpr auto sampleWindow = 2s;
constexpr auto probeSpacing = 10ms;
// Each open connection gets one chunk per round. With the pause after each round, sending the
// bodies takes at least 16 x 250 ms = 4 s.
constexpr int bodyRounds = 16;
constexpr auto bodyRoundSpacing = 250ms;
constexpr std::size_t bodyClientThreads = 4;
constexpr std::size_t websocketThreads = 8;
constexpr std::size_t echoBytes = 4096;
// Counts passes of the write loop, each of which makes two requests, so a client sends at most
// 800.
constexpr int writesPerClientLimit = 400;

struct settings {
    std::set<std::string> phases{"bodies", "writes", "websockets"};
    int afterSeconds = 10;
    std::size_t connections = 300;
    // 1,044,480 bytes, which is 4 KiB short of 1 MiB.
    std::uint64_t bodyBytes = 1020 << 10;
    std::size_t writers = 100;
    int writeSeconds = 8;
    std::size_t websockets = 16000;
    std::size_t wave = 400;
};

// Returns the exit status, so a caller can return it directly or keep it and still clean up.
int fail(const std::string& message) {
    std::fprintf(stderr, "soak-bench: %s\n", message.c_str());
    return 1;
}

void printHeader() {
    std::printf("%-34s %-12s %9s %10s %12s %12s %9s\n", "phase", "when", "RSS MiB", "open files", "state p50 ms",
                "state p99 ms", "samples");
}

// Without `state`, as for the proxy's rows, the latency columns show dashes. Otherwise the last
// column holds the number of latencies, a slash and the number of failed probes.
void printRow(const std::string& phase, const std::string& when, const pb::processFigures& f,
              const std::optional<pb::stateProbe::samples>& state, const std::string& note = {}) {
    if (state) {
        std::printf("%-34s %-12s %9.1f %10d %12.2f %12.2f %6zu/%d\n", phase.c_str(), when.c_str(), f.residentMiB,
                    f.openFiles, pb::percentile(state->millis, 0.5), pb::percentile(state->millis, 0.99),
                    state->millis.size(), state->failed);
    } else {
        std::printf("%-34s %-12s %9.1f %10d %12s %12s %9s\n", phase.c_str(), when.c_str(), f.residentMiB, f.openFiles,
                    "-", "-", "-");
    }
    if (!note.empty()) std::printf("  %s\n", note.c_str());
    // Stdout is block buffered when it goes to a file or pipe; flushing shows each row as soon as
    // it is measured.
    std::fflush(stdout);
}

// The core's figures over a window of "/api/state" samples; memory and files at its end.
void measureCore(const pb::coreChild& core, const std::string& phase, const std::string& when) {
    // The probe runs beside this thread's sleep. It is stopped before memory and files are read,
    // so those figures describe the end of the window.
    pb::stateProbe probe(core.shell(), probeSpacing);
    std::this_thread::sleep_for(sampleWindow);
    const auto state = probe.stop();
    printRow(phase, when, pb::figuresOf(core.pid()), state);
}

void waitAfter(const settings& s) { std::this_thread::sleep_for(std::chrono::seconds(s.afterSeconds)); }

std::string afterLabel(const settings& s) { return std::to_string(s.afterSeconds) + " s after"; }

// Runs `work(i)` for i in [0, count) on `threads` threads.
template <class Work>
void inParallel(std::size_t count, std::size_t threads, Work work) {
    // Thread t takes t, t + threads, t + 2 * threads and so on: with 10 items on 4 threads, thread
    // 1 does 1, 5 and 9. No index is given out twice, so `work` may write slot i of a shared
    // vector without a lock; anything else it shares needs an atomic or a mutex. It must not
    // throw, as an exception leaving a thread ends the process. Joining before the return keeps
    // the captured references valid.
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (std::size_t i = t; i < count; i += threads) work(i);
        });
    for (auto& r : running) r.join();
}

// Connections that announce a body, send all of it but its last byte in slow rounds and
// stay open; then the last bytes go and the answers are read.
void bodiesPhase(const pb::coreChild& core, const settings& s) {
    const std::string phase = "bodies (" + std::to_string(s.connections) + " x " + std::to_string(s.bodyBytes >> 10) +
                              " KiB)";
    measureCore(core, phase, "before");
    // Content-Length announces the whole body at once, so the request stays incomplete until the
    // held-back last byte is sent.
    const std::string head = "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.shell().port) +
                             "\r\nX-Key: " + core.shell().key +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(s.bodyBytes) + "\r\n\r\n";
    // -1 marks a slot without a connection. The later loops skip such slots, so a failed
    // connection costs one entry and not the phase.
    std::vector<int> fds(s.connections, -1);
    inParallel(s.connections, bodyClientThreads, [&](std::size_t i) {
        auto fd = pb::connectLoopback("127.0.0.1", core.shell().port, 60s);
        if (!fd) return;
        if (pb::sendAll(*fd, head)) fds[i] = *fd;
        else ::close(*fd);
    });
    // The body without its last byte, split over the rounds and rounded up. For 1,044,480 bytes
    // the chunk is 65,280: fifteen full rounds, then 65,279 bytes in the last.
    const std::string chunk((s.bodyBytes - 1 + bodyRounds - 1) / bodyRounds, 'x');
    std::vector<std::uint64_t> sent(s.connections, 0);
    for (int round = 0; round < bodyRounds; ++round) {
        inParallel(s.connections, bodyClientThreads, [&](std::size_t i) {
            if (fds[i] < 0) return;
            // Stops one byte short of the announced length. A tiny body runs out early: 5 bytes go
            // as four rounds of 1, and n is 0 from then on.
            const auto n = std::min<std::uint64_t>(chunk.size(), s.bodyBytes - 1 - sent[i]);
            if (n > 0 && !pb::sendAll(fds[i], std::string_view(chunk).substr(0, n))) {
                ::close(fds[i]);
                // Clearing the slot keeps later rounds from sending on, or closing again, a
                // descriptor number that may already belong to another connection.
                fds[i] = -1;
                return;
            }
            sent[i] += n;
        });
        std::this_thread::sleep_for(bodyRoundSpacing);
    }
    // Each connection still open now has sent all but one byte, so this row shows the core with
    // the bodies pending together.
    measureCore(core, phase, "during");
    std::atomic<int> answered = 0;
    inParallel(s.connections, bodyClientThreads, [&](std::size_t i) {
        if (fds[i] < 0) return;
        // The missing byte completes the request. Only the start of the answer is examined, for
        // its status; a closed connection or an error counts as not answered.
        if (pb::sendAll(fds[i], "x")) {
            char buf[4096];
            const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
            if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200")) ++answered;
        }
        ::close(fds[i]);
    });
    // The total is the number of connections asked for, so those that never opened or broke while
    // sending lower the share too.
    std::printf("  %d of %zu held connections answered 200\n", answered.load(), s.connections);
    waitAfter(s);
    measureCore(core, phase, afterLabel(s));
}

// Each client trusts a fresh pin for its own address and stores a token for it, over and
// over, until the phase's time is up.
void writesPhase(const pb::coreChild& core, const settings& s) {
    const std::string phase = "writes (" + std::to_string(s.writers) + " clients)";
    measureCore(core, phase, "before");
    std::atomic<int> ok = 0;
    std::atomic<int> failed = 0;
    // Guards writeMillis. Each client gathers its times in `mine` and merges them once at the end,
    // so the lock is not contended while writes are being timed.
    std::mutex latencyMu;
    std::vector<double> writeMillis;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s.writeSeconds);
    // measureCore is not used here because the probe has to span the writes: it starts just before
    // the clients and stops after they have all joined.
    pb::stateProbe probe(core.shell(), probeSpacing);
    // As many threads as clients, so each client has a thread of its own and the writes really
    // overlap.
    inParallel(s.writers, s.writers, [&](std::size_t i) {
        const std::string ip = "100.100." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
        std::vector<double> mine;
        // The time is checked between passes, so a pass already begun finishes both its requests
        // after the deadline.
        for (int k = 0; k < writesPerClientLimit && std::chrono::steady_clock::now() < until; ++k) {
            // A random pin and a numbered token make each pass store new values instead of
            // repeating the previous ones.
            const std::string pinBody = R"({"ip":")" + ip + R"(","newPin":")" + pelmora::randomHex(32) + R"("})";
            const std::string tokenBody = R"({"ip":")" + ip + R"(","token":"soak-)" + std::to_string(k) + R"("})";
            for (const auto& [path, body] : {std::pair{"/api/pin/reset", pinBody}, std::pair{"/api/token", tokenBody}}) {
                const auto t0 = std::chrono::steady_clock::now();
                auto answer = pb::shellRequest(core.shell(), "POST", path, body);
                // Recorded before the answer is looked at, so the percentiles include failed
                // writes as well.
                mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                if (answer && answer->status == 204) ++ok;
                else ++failed;
            }
        }
        std::lock_guard lock(latencyMu);
        writeMillis.insert(writeMillis.end(), mine.begin(), mine.end());
    });
    const auto state = probe.stop();
    // The writers have joined by now, so memory and open files are read right after the last
    // write, while the latencies come from the load itself.
    printRow(phase, "during", pb::figuresOf(core.pid()), state);
    std::printf("  %d writes answered 204, %d not; a write took %.1f ms at p50, %.1f ms at p99\n", ok.load(),
                failed.load(), pb::percentile(writeMillis, 0.5), pb::percentile(writeMillis, 0.99));
    waitAfter(s);
    measureCore(core, phase, afterLabel(s));
}

// Members are destroyed in reverse order, so the proxy goes before the phone it forwards to. Keep
// `phone` declared first.
struct websocketRig {
    std::unique_ptr<pelmora::phoneSim> phone;
    std::unique_ptr<pb::proxyChild> proxy;
    std::uint16_t port = 0;
    std::string cookie;
};

// The phone has to start first, because its port and pin go on the proxy's command line. On an
// early return, `rig` releases whatever had been started.
result<websocketRig> startWebsocketRig(const std::string& candidate, const std::string& keyDir) {
    websocketRig rig;
    auto phone = pelmora::phoneSim::start({.keyDir = keyDir,
                                           .rotateKey = false,
                                           .listenAddress = "127.0.0.1",
                                           .port = 0,
                                           .name = "soak phone",
                                           .model = "Pixel Sim",
                                           .threads = 4,
                                           .onRequest = {}});
    if (!phone) return std::unexpected(phone.error());
    rig.phone = std::move(*phone);
    // Checked up front so that a missing program is reported by its path rather than as a failed
    // start.
    if (::access(candidate.c_str(), X_OK) != 0) return std::unexpected(error(candidate + " was not built"));
    auto proxy = pb::proxyChild::start({candidate, "--device-addr", "127.0.0.1", "--device-port",
                                        std::to_string(rig.phone->port()), "--pin", rig.phone->pin(), "--control"},
                                       30s);
    if (!proxy) return std::unexpected(proxy.error());
    rig.proxy = std::move(*proxy);
    const std::string url = rig.proxy->value("CANDIDATE_URL");
    // Takes the digits after the last colon: a URL ending in ":41234" gives 41234, and atoi
    // ignores a path after the number.
    rig.port = static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    // The code is exchanged for a cookie once; the websockets of the phase all present that same
    // cookie.
    auto cookie = pb::proxyCookie(rig.port, rig.proxy->value("CANDIDATE_AUTH_CODE"));
    if (!cookie) return std::unexpected(cookie.error());
    rig.cookie = *cookie;
    return rig;
}

// What the proxy's heap has handed out, as the note of its row.
std::string heapNote(pb::proxyChild& proxy) {
    // A failed reading becomes the text of the note, so the row with the process figures is still
    // printed.
    auto inUse = proxy.heapInUseMiB();
    if (!inUse) return "(the proxy's heap: " + inUse.error().message() + ")";
    char text[64];
    std::snprintf(text, sizeof text, "(the proxy's heap has %.1f MiB in use)", *inUse);
    return text;
}

// Opens a websocket through the proxy and echoes one message on it.
result<std::unique_ptr<pb::wsClient>> openAndEcho(const websocketRig& rig, const std::string& payload) {
    // The connect, upgrade and echo errors carry the name of their step, which lets
    // websocketsPhase group failures by what went wrong. On success the websocket is returned
    // open, and the caller decides how long it lives.
    auto fd = pb::connectLoopback("127.0.0.1", rig.port, 30s);
    if (!fd) return std::unexpected(error("connect: " + fd.error().message()));
    auto client = pb::wsClient::open(pb::plainStream(*fd), {"/ws", "127.0.0.1:" + std::to_string(rig.port), rig.cookie});
    if (!client) return std::unexpected(error("upgrade: " + client.error().message()));
    if (auto sent = (*client)->send(pb::wsOpcode::binary, payload); !sent) return std::unexpected(sent.error());
    if (auto flushed = (*client)->flush(); !flushed) return std::unexpected(flushed.error());
    auto head = (*client)->readHead();
    if (!head) return std::unexpected(error("echo: " + head.error().message()));
    // The payload is read off without being compared.
    if (auto skipped = (*client)->skipPayload(head->length); !skipped) return std::unexpected(skipped.error());
    return std::move(*client);
}

void websocketsPhase(const settings& s, const std::string& candidate, const std::string& keyDir) {
    auto rig = startWebsocketRig(candidate, keyDir);
    // A rig that cannot start is reported and the phase skipped; the program's exit status does
    // not change.
    if (!rig) {
        std::printf("websockets: not run: %s\n", rig.error().message().c_str());
        return;
    }
    const std::string phase = "websockets (" + std::to_string(s.websockets) + ", " + std::to_string(s.wave) + " at once)";
    std::printf("  the proxy: relay-candidate pid %d on 127.0.0.1:%u\n", static_cast<int>(rig->proxy->pid()), rig->port);
    std::this_thread::sleep_for(sampleWindow);
    printRow(phase, "before", pb::figuresOf(rig->proxy->pid()), std::nullopt, heapNote(*rig->proxy));
    const std::string payload(echoBytes, 'w');
    // Whole waves only, and at least one: 16,000 in waves of 400 make 40, while 2,000 in waves of
    // 300 make 6, or 1,800 websockets. Fewer websockets than a wave still open one full wave.
    // settingsFrom has ruled out a wave of 0.
    const std::size_t waves = std::max<std::size_t>(1, s.websockets / s.wave);
    std::atomic<int> opened = 0;
    std::mutex failuresMu;
    std::map<std::string, int> failures;  // by what failed
    for (std::size_t w = 0; w < waves; ++w) {
        // Holds the wave open until all its threads have joined. Each thread fills only its own
        // slots, and a null slot is an attempt that failed.
        std::vector<std::unique_ptr<pb::wsClient>> clients(s.wave);
        inParallel(s.wave, websocketThreads, [&](std::size_t i) {
            auto client = openAndEcho(*rig, payload);
            if (client) {
                clients[i] = std::move(*client);
                ++opened;
                return;
            }
            std::lock_guard lock(failuresMu);
            ++failures[client.error().message()];
        });
        // Taken in the middle wave, after its websockets opened and before they close; of 40 waves
        // that is w = 20, of a single one w = 0.
        if (w == waves / 2)
            printRow(phase, "during", pb::figuresOf(rig->proxy->pid()), std::nullopt, heapNote(*rig->proxy));
        // The whole wave is closed before the next begins, so the phase never holds more than
        // s.wave clients.
        inParallel(s.wave, websocketThreads, [&](std::size_t i) {
            if (clients[i]) clients[i]->close();
            clients[i].reset();
        });
    }
    std::printf("  %d of %zu websockets opened and echoed\n", opened.load(), waves * s.wave);
    for (const auto& [what, count] : failures) std::printf("  %d failed: %s\n", count, what.c_str());
    if (!failures.empty() && s.wave > pelmora::clientConnectionCap)
        std::printf("  (a proxy holds at most %zu client connections: a wave above that has the oldest that have not "
                    "shown the cookie closed)\n",
                    pelmora::clientConnectionCap);
    waitAfter(s);
    // The rig is still in scope here, so this reads the same proxy process that carried the load.
    printRow(phase, afterLabel(s), pb::figuresOf(rig->proxy->pid()), std::nullopt, heapNote(*rig->proxy));
}

result<settings> settingsFrom(const pb::parsedFlags& flags) {
    settings s;
    // Applied before the single flags, so those win: --quick --wave 50 keeps 2,000 websockets but
    // opens them 50 at a time.
    if (flags.has("quick")) {
        s.afterSeconds = 5;
        s.connections = 100;
        s.writers = 30;
        s.writeSeconds = 3;
        s.websockets = 2000;
        s.wave = 200;
    }
    // The cast follows the type of the field. atol stops at the first character that is not a
    // digit, so "10s" reads as 10, and text without a leading number reads as 0.
    auto number = [&](const char* name, auto& into) {
        if (flags.has(name)) into = static_cast<std::remove_reference_t<decltype(into)>>(std::atol(flags.text(name).c_str()));
    };
    number("after", s.afterSeconds);
    number("connections", s.connections);
    number("writers", s.writers);
    number("write-seconds", s.writeSeconds);
    number("websockets", s.websockets);
    number("wave", s.wave);
    if (flags.has("body")) {
        auto size = pb::parseSize(flags.text("body"));
        if (!size) return std::unexpected(size.error());
        s.bodyBytes = *size;
    }
    if (flags.has("phases")) {
        // A given list replaces the default set rather than adding to it.
        s.phases.clear();
        const std::string list = flags.text("phases");
        for (std::size_t at = 0; at < list.size();) {
            const auto space = list.find(' ', at);
            const std::string name = list.substr(at, space == std::string::npos ? std::string::npos : space - at);
            // Doubled or leading spaces give empty names, which are dropped.
            if (!name.empty()) s.phases.insert(name);
            if (space == std::string::npos) break;
            at = space + 1;
        }
    }
    // The wave size is a divisor, and the bodies phase holds back one byte, so a body needs at
    // least one more to send before it.
    if (s.wave == 0 || s.writers == 0 || s.bodyBytes < 2) return std::unexpected(error("sizes must be positive"));
    return s;
}

// Room for every connection the phases hold at once, as far as the hard limit allows.
void raiseOpenFileLimit() {
    // Lifts the soft limit to the hard one, which needs no privilege. If that fails, the run goes
    // on with the limit it had.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

// Exits with 2 for bad arguments, 1 if the directory or the core could not be set up, and 0
// otherwise. Arguments are checked before the directory is made, so those exits leave nothing
// behind.
int main(int argc, char** argv) {
    auto flags = pb::parseFlags(argc, argv, {"quick", "help"},
                                {"phases", "after", "connections", "body", "writers", "write-seconds", "websockets",
                                 "wave", "core", "candidate"});
    if (!flags) return std::fprintf(stderr, "soak-bench: %s\n%s", flags.error().message().c_str(), usage), 2;
    if (flags->has("help")) return std::fputs(usage, stdout), 0;
    auto s = settingsFrom(*flags);
    if (!s) return std::fprintf(stderr, "soak-bench: %s\n%s", s.error().message().c_str(), usage), 2;
    // Done before the core and the proxy start, because child processes inherit the limit.
    raiseOpenFileLimit();

    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/soak-bench-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return fail("mkdtemp: " + error::fromErrno(errno).message());
    const std::string dir = dirTemplate;
    int status = 0;
    {
        // `core` lives only in this block, so it is destroyed before the websockets phase and
        // before its state directory is removed.
        auto core = pb::coreChild::start(flags->text("core", pb::siblingProgram("../cmd/pelmora-core/pelmora-core")),
                                         dir + "/state", 30s);
        if (!core) {
            // Kept rather than returned, so that the directory is still removed below.
            status = fail(core.error().message());
        } else {
            std::printf("soak-bench: pelmora-core pid %d, shell 127.0.0.1:%u, state in %s/state\n",
                        static_cast<int>((*core)->pid()), (*core)->shell().port, dir.c_str());
            printHeader();
            measureCore(**core, "idle", "at start");
            if (s->phases.contains("bodies")) bodiesPhase(**core, *s);
            if (s->phases.contains("writes")) writesPhase(**core, *s);
        }
    }
    // Skipped when the core did not start. The phone's keys go under the same temporary directory
    // and are removed with it.
    if (status == 0 && s->phases.contains("websockets"))
        websocketsPhase(*s, flags->text("candidate", pb::siblingProgram("relay-candidate")), dir + "/phone");
    (void)pelmora::removeAll(dir);
    return status;
}
