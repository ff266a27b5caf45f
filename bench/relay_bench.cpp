// relay-bench: what the per-device proxy costs on the product's hot path. One run
// measures two paths to a simulated phone's websocket: "direct", TLS straight to the
// phone (the limit), and "proxy", plain HTTP through our proxy, which relays over TLS
// with the phone's pinned key. Rows: downstream and upstream MB/s for 64 KiB and 1 MiB
// messages, round-trip latency of 1 KiB echoes, and the proxy's CPU seconds per GB.
//
// The phone runs in this process (or is given by --sim-port and --sim-pin); the proxy
// runs in a child process, relay-candidate in control mode, so that its CPU time is
// measured apart from the client's and the phone's. Every row runs --reps times with
// the paths alternating, and the table shows medians.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_flags.h"
#include "bench/proxy_child.h"
#include "bench/relay_report.h"
#include "bench/relay_runs.h"
#include "bench/ws_client.h"
#include "core/base/fs.h"
#include "tools/phone-sim/phone_sim.h"

namespace pb = pelmora::bench;
using pelmora::error;
using pelmora::result;

namespace {

// Takes the phone and the proxy through a fixed sequence: parse flags into a settings value,
// obtain the phone, start the relay as a child, warm up, then measure and report. Both paths are
// plain relayPath values, so the measuring functions get a direct run and a proxied one in the
// same form. The phone must exist first, because the child's arguments need its port and pin. A
// proxy that cannot start does not end the program; the direct path is still measured. The key
// folder and the in-process phone are removed only after the report is printed.
constexpr const char* usage =
    "usage: relay-bench [--reps N] [--quick] [--tests \"LIST\"] [--down-total SIZE] [--up-total SIZE]\n"
    "                   [--echo-count N] [--warmup N] [--sim-port PORT --sim-pin PIN]\n"
    "                   [--candidate PATH] [--proxy-threads N] [--proxy-loops N] [--proxy-spin US]\n"
    "                   [--no-proxy]\n"
    "  tests: down64k down1m up64k up1m echo1k (default: all)\n"
    "  defaults: --reps 3 --down-total 2g --up-total 1g --echo-count 20000 --warmup 500\n"
    "  --quick: --reps 1 --down-total 256m --up-total 128m --echo-count 2000\n"
    "  --candidate: the proxy program (default: relay-candidate beside this program)\n"
    "  --proxy-threads: the proxy's pool threads for listeners and timers (default: as the core, 2 to 4)\n"
    "  --proxy-loops: the event loops serving its connections (default: as the core, one per processor)\n"
    "  --proxy-spin: how long a relaying loop polls after an event, in us (default: as the core, 250)\n";

// Gives the exit status 1 for a run that could not go on; a bad command line returns 2 from main
// instead.
int fail(const std::string& message) {
    std::fprintf(stderr, "relay-bench: %s\n", message.c_str());
    return 1;
}

// The defaults are repeated in the usage text, so change both together. Totals are binary: 2ull <<
// 30 is 2147483648 bytes, while the report counts in decimal MB and GB.
struct settings {
    int reps = 3;
    std::vector<std::string> tests{"down64k", "down1m", "up64k", "up1m", "echo1k"};
    std::uint64_t downTotal = 2ull << 30;
    std::uint64_t upTotal = 1ull << 30;
    std::size_t echoCount = 20000;
    std::size_t warmup = 500;
};

// The kind picks the measuring function and which settings apply: down uses downTotal, up uses
// upTotal, and echo uses echoCount and warmup.
struct testSpec {
    std::string name;
    enum class kind { down, up, echo } what;
    std::size_t messageBytes;
};

// The names are also keys elsewhere: settings lists them as the default, the report's label() maps
// them to titles, and the report's print() gives a name starting with "down" the 0.90 target and
// other throughput tests 0.85. A new test needs a look at each of these.
const std::vector<testSpec>& allTests() {
    static const std::vector<testSpec> tests{
        {"down64k", testSpec::kind::down, 64 << 10}, {"down1m", testSpec::kind::down, 1 << 20},
        {"up64k", testSpec::kind::up, 64 << 10},     {"up1m", testSpec::kind::up, 1 << 20},
        {"echo1k", testSpec::kind::echo, 1 << 10},
    };
    return tests;
}

// Checks that the cookie opens the proxy to the phone's page, and that its absence does
// not.
result<void> preflight(const pb::relayPath& path) {
    // Each request gets its own connection. The pass without the cookie must answer 403; a 200
    // there would mean the page opens to a caller with no cookie, and the proxy is then not used
    // for the run.
    for (const bool withCookie : {true, false}) {
        auto fd = pb::connectLoopback(path.host, path.port, std::chrono::seconds(10));
        if (!fd) return std::unexpected(fd.error());
        auto answer = pb::httpGet(pb::plainStream(*fd), {"/", path.hostHeader, withCookie ? path.cookie : ""});
        if (!answer) return std::unexpected(answer.error());
        const int want = withCookie ? 200 : 403;
        if (answer->status != want) {
            return std::unexpected(error("GET / " + std::string(withCookie ? "with" : "without") + " the cookie answered " +
                                         std::to_string(answer->status)));
        }
    }
    return pelmora::ok();
}

// Keeps the child process together with the path that leads to it, since the path is of use only
// while that child runs.
struct proxyPath {
    std::unique_ptr<pb::proxyChild> child;
    pb::relayPath path;
};

// Starts the child, reads its port and auth code from its announced lines, trades the code for a
// cookie and checks the result. The proxyPath is returned only after preflight passes, so a caller
// that gets one can measure at once.
result<proxyPath> startProxy(const std::string& program, std::uint16_t simPort, const std::string& pin,
                             const std::vector<std::string>& extra) {
    // Checked before the start so that a missing program gives a message naming the build target.
    if (::access(program.c_str(), X_OK) != 0) {
        return std::unexpected(error(program + " was not built (cmake --build --target relay-candidate)"));
    }
    // With --control the candidate answers "cpu" on its standard input, and it stops itself when
    // that input ends.
    std::vector<std::string> argv{program, "--device-addr", "127.0.0.1", "--device-port", std::to_string(simPort),
                                  "--pin", pin, "--control"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = pb::proxyChild::start(argv, std::chrono::seconds(30));
    if (!child) return std::unexpected(child.error());
    const std::string url = (*child)->value("CANDIDATE_URL");
    const auto colon = url.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return std::unexpected(error("the proxy announced no port: " + url));
    auto cookie = pb::proxyCookie(static_cast<std::uint16_t>(port), (*child)->value("CANDIDATE_AUTH_CODE"));
    if (!cookie) return std::unexpected(cookie.error());
    proxyPath p;
    p.child = std::move(*child);
    p.path.port = static_cast<std::uint16_t>(port);
    p.path.hostHeader = "127.0.0.1:" + std::to_string(port);
    p.path.cookie = *cookie;
    if (auto checked = preflight(p.path); !checked) return std::unexpected(checked.error());
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection or pipe whose other end has closed then returns EPIPE, which can be
    // reported, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    auto flags = pb::parseFlags(argc, argv, {"quick", "no-proxy", "help"},
                                {"reps", "tests", "down-total", "up-total", "echo-count", "warmup", "sim-port",
                                 "sim-pin", "candidate", "proxy-threads", "proxy-loops", "proxy-spin"});
    if (!flags) return std::fprintf(stderr, "relay-bench: %s\n%s", flags.error().message().c_str(), usage), 2;
    if (flags->has("help")) return std::fputs(usage, stdout), 0;

    settings s;
    // Applied before the single flags are read, so those win: --quick --down-total 1g keeps one
    // repetition and the short upload but downloads 1g.
    if (flags->has("quick")) {
        s.reps = 1;
        s.downTotal = 256ull << 20;
        s.upTotal = 128ull << 20;
        s.echoCount = 2000;
    }
    // Maps each flag to the field it fills; the pointers lead into s, which stays in place until
    // main returns.
    const std::map<std::string, std::uint64_t*> sizes{{"down-total", &s.downTotal}, {"up-total", &s.upTotal}};
    for (const auto& [name, into] : sizes) {
        if (!flags->has(name)) continue;
        auto v = pb::parseSize(flags->text(name));
        if (!v) return fail(v.error().message());
        *into = *v;
    }
    const std::map<std::string, std::size_t*> counts{{"echo-count", &s.echoCount}, {"warmup", &s.warmup}};
    for (const auto& [name, into] : counts) {
        if (!flags->has(name)) continue;
        *into = static_cast<std::size_t>(std::strtoull(flags->text(name).c_str(), nullptr, 10));
    }
    // atoi gives 0 for text that is no number, and the lower bound turns that, 0 and negative
    // values into one run.
    if (flags->has("reps")) s.reps = std::max(1, std::atoi(flags->text("reps").c_str()));
    if (flags->has("tests")) {
        s.tests.clear();
        std::string list = flags->text("tests");
        // Splits at spaces and skips empty pieces. For "down64k  echo1k" with two spaces, the
        // first piece ends at 7, the search from 8 finds a space at once and adds nothing, and the
        // last piece runs from 9 to the size, 15. Then at becomes 16 and the loop ends.
        for (std::size_t at = 0; at <= list.size();) {
            const auto end = std::min(list.find(' ', at), list.size());
            if (end > at) s.tests.push_back(list.substr(at, end - at));
            at = end + 1;
        }
    }

    // The phone: given, or started here with a key in a fresh folder.
    std::unique_ptr<pelmora::phoneSim> sim;
    std::string keyDir;
    pb::relayPath direct;
    direct.tls = true;
    if (flags->has("sim-port")) {
        direct.port = static_cast<std::uint16_t>(std::atoi(flags->text("sim-port").c_str()));
        direct.pin = flags->text("sim-pin");
        // The direct path needs the pin for its TLS connection and the child needs it as an
        // argument, so a given phone is of no use without one.
        if (direct.pin.empty()) return fail("--sim-port needs --sim-pin");
    } else {
        // A writable array, because mkdtemp puts the final name in place of the X characters.
        char dirTemplate[] = "/tmp/relay-bench-XXXXXX";
        if (::mkdtemp(dirTemplate) == nullptr) return fail("mkdtemp: " + error::fromErrno(errno).message());
        keyDir = dirTemplate;
        pelmora::phoneSimOptions options;
        options.keyDir = keyDir + "/phone";
        // Port 0 leaves the choice of a free port to the system, so the real one is read from the
        // phone after it has started.
        options.port = 0;
        auto started = pelmora::phoneSim::start(options);
        if (!started) return fail("phone sim: " + started.error().message());
        sim = std::move(*started);
        direct.port = sim->port();
        direct.pin = sim->pin();
    }
    // Stops the phone before deleting the folder that holds its key. With a given phone both
    // conditions are false and nothing is touched. Each return from main below this point must
    // call it first.
    const auto removeKeys = [&] {
        if (sim) sim->stop();
        if (!keyDir.empty()) (void)pelmora::removeAll(keyDir);
    };

    std::optional<proxyPath> proxy;
    std::string proxyMissing;
    if (flags->has("no-proxy")) {
        proxyMissing = "left out (--no-proxy)";
    } else {
        std::vector<std::string> extra;
        // Translates this program's flag names to the candidate's: --proxy-loops 4 is passed on as
        // "--loops", "4". A flag that was not given is left out, so the candidate applies its own
        // default.
        for (const auto& [flag, passed] : {std::pair{"proxy-threads", "--threads"}, std::pair{"proxy-loops", "--loops"},
                                           std::pair{"proxy-spin", "--spin"}}) {
            if (!flags->has(flag)) continue;
            extra.push_back(passed);
            extra.push_back(flags->text(flag));
        }
        auto started =
            startProxy(flags->text("candidate", pb::siblingProgram("relay-candidate")), direct.port, direct.pin, extra);
        if (started) {
            proxy = std::move(*started);
        } else {
            // Kept for a note in the report's heading; the runs go on with the direct path alone.
            proxyMissing = started.error().message();
        }
    }

    pb::relayReport report(s.reps);
    report.note("phone: 127.0.0.1:" + std::to_string(direct.port) + (sim ? " (in-process phone sim)" : " (given)"));
    if (proxy) {
        report.note("proxy: 127.0.0.1:" + std::to_string(proxy->path.port) + ", pid " +
                    std::to_string(proxy->child->pid()) + ", relaying to the phone over TLS with its pin");
    } else {
        report.note("proxy not available: " + proxyMissing);
    }

    // The path is borrowed from direct or from proxy, so neither may be moved or reset while paths
    // is in use.
    struct namedPath {
        std::string name;
        const pb::relayPath* path;
    };
    std::vector<namedPath> paths{{"direct", &direct}};
    if (proxy) paths.push_back({"proxy", &proxy->path});

    // Warm-up: connections, the proxy's pool and the CPU's clock.
    for (const auto& p : paths) {
        // 64 MiB in 64 KiB messages is 1024 messages. A failure here ends the program, since the
        // path does not work at all; the figures themselves are dropped.
        if (auto r = pb::measureDownstream(*p.path, 64 << 10, 64ull << 20); !r) {
            removeKeys();
            return fail(p.name + " warm-up: " + r.error().message());
        }
        (void)pb::measureEcho(*p.path, 1024, 200, 0);
    }

    for (const auto& testName : s.tests) {
        const auto spec = std::find_if(allTests().begin(), allTests().end(), [&](const testSpec& t) { return t.name == testName; });
        if (spec == allTests().end()) {
            removeKeys();
            return fail("unknown test " + testName);
        }
        // Repetitions are the outer loop and paths the inner one, so a slow change in the
        // machine's load falls on both paths rather than on one.
        for (int rep = 1; rep <= s.reps; ++rep) {
            for (const auto& p : paths) {
                std::fprintf(stderr, "relay-bench: %s run %d: %s\n", spec->name.c_str(), rep, p.name.c_str());
                std::optional<double> cpu0;
                // Read just before the transfer and again just after it, so the difference leaves
                // out the child's start and its warm-up.
                if (p.name == "proxy") {
                    if (auto c = proxy->child->cpuSeconds()) cpu0 = *c;
                }
                if (spec->what == testSpec::kind::echo) {
                    auto r = pb::measureEcho(*p.path, spec->messageBytes, s.echoCount, s.warmup);
                    if (!r) {
                        // A failed run is recorded and the loop goes on, so the row's medians rest
                        // on the repetitions that succeeded.
                        report.failure(spec->name, p.name, r.error().message());
                        continue;
                    }
                    report.addLatency(spec->name, p.name, *r);
                    continue;
                }
                auto r = spec->what == testSpec::kind::down
                             ? pb::measureDownstream(*p.path, spec->messageBytes, s.downTotal)
                             : pb::measureUpstream(*p.path, spec->messageBytes, s.upTotal);
                if (!r) {
                    report.failure(spec->name, p.name, r.error().message());
                    continue;
                }
                std::optional<double> cpuPerGB;
                if (cpu0) {
                    // Both readings must succeed, or the run has a rate but no CPU figure. For
                    // example, 1.5 CPU seconds over 2147483648 bytes is 1.5 / 2.147, or about 0.70
                    // s/GB.
                    if (auto c1 = proxy->child->cpuSeconds()) cpuPerGB = (*c1 - *cpu0) / (static_cast<double>(r->bytes) / 1e9);
                }
                report.addThroughput(spec->name, p.name, *r, cpuPerGB);
            }
        }
    }
    // Gives up the child while the phone is still there. The pointer to its path in paths dangles
    // from here on, so no measurement may follow.
    proxy.reset();
    report.print(stdout);
    removeKeys();
    return report.failed() ? 1 : 0;
}
