// stream-bench: the screen stream as a user gets it, through what ships. The real
// pelmora-core runs in a network namespace of its own, a simulated phone in another on
// port 47820 of a private address, joined by a veth pair: the phone is found by mDNS and
// reached over the local-network route, as a phone on the user's Wi-Fi is. The phone's
// page is opened as the shell opens it (discovery, trust, connect, the single-use code,
// the cookie), then its websocket is measured through the core's proxy and, side by
// side in the same run, over TLS straight to the phone:
//   echo 1 KiB   sequential round trips of one message;
//   screen       the phone sends 60 frames a second of 64 KiB and one of 400 KiB every
//                2 s, while 120 input events a second of 200 bytes go up, each answered
//                at once: input round trips, and each frame's delay from its send;
// and through the core alone its CPU: per minute of stream, with a websocket open that
// carries nothing for 10 s, and with 60 input events a second echoed, beside what a bare
// relay thread (epoll and plain TCP on loopback) costs for the same inputs: the least any
// relay pays on this machine for its wake-ups and system calls. Start-up to the
// shell line and the idle resident memory come from fresh cores on this machine's own
// network. Every row runs --reps times with the paths alternating; the table shows
// medians, with the spread of the added latencies.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/bench_flags.h"
#include "bench/relay_floor.h"
#include "bench/relay_runs.h"
#include "bench/soak_probe.h"
#include "bench/stream_client.h"
#include "bench/ws_client.h"
#include "core/base/fs.h"
#include "tools/netns/netns.h"
#include "tools/phone-sim/mdns_responder.h"
#include "tools/phone-sim/phone_sim.h"

namespace pb = pelmora::bench;
using pelmora::error;
using pelmora::result;
using namespace std::chrono_literals;

namespace {

constexpr const char* usage =
    "usage: stream-bench [--quick] [--reps N] [--seconds S] [--echo-count N] [--startups N] [--core PATH]\n"
    "  defaults: --reps 3 --seconds 30 (each screen run) --echo-count 20000 --startups 5\n"
    "  --quick: --reps 1 --seconds 10 --echo-count 5000 --startups 3\n"
    "  --core: the core (default: ../cmd/pelmora-core/pelmora-core beside this program)\n"
    "  needs root: the core and the phone run in network namespaces of their own\n";

constexpr const char* coreAddress = "10.214.9.1";
constexpr const char* phoneAddress = "10.214.9.2";
constexpr std::uint16_t phonePort = 47820;
constexpr std::size_t echoBytes = 1024;
constexpr std::size_t echoWarmup = 500;
constexpr auto quietHold = 10s;
constexpr auto smallInputsHold = 20s;
constexpr unsigned smallInputRate = 60;

struct settings {
    int reps = 3;
    std::chrono::seconds screenSeconds{30};
    std::size_t echoCount = 20000;
    int startups = 5;
    std::string core;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "stream-bench: %s\n", message.c_str());
    return 1;
}

result<settings> readSettings(int argc, char** argv) {
    auto flags = pb::parseFlags(argc, argv, {"quick", "help"}, {"reps", "seconds", "echo-count", "startups", "core"});
    if (!flags) return std::unexpected(flags.error());
    if (flags->has("help")) {
        std::fputs(usage, stdout);
        std::exit(0);
    }
    settings s;
    if (flags->has("quick")) {
        s.reps = 1;
        s.screenSeconds = 10s;
        s.echoCount = 5000;
        s.startups = 3;
    }
    try {
        if (flags->has("reps")) s.reps = std::max(1, std::stoi(flags->text("reps")));
        if (flags->has("seconds")) s.screenSeconds = std::chrono::seconds(std::max(1, std::stoi(flags->text("seconds"))));
        if (flags->has("echo-count")) s.echoCount = std::max<std::size_t>(100, std::stoul(flags->text("echo-count")));
        if (flags->has("startups")) s.startups = std::max(1, std::stoi(flags->text("startups")));
    } catch (const std::exception&) {
        return std::unexpected(error("a number flag is not a number"));
    }
    s.core = flags->text("core", pb::siblingProgram("../cmd/pelmora-core/pelmora-core"));
    return s;
}

double median(std::vector<double> v) { return pb::percentile(std::move(v), 0.5); }

// The CPU time all threads of `pid` have had, in seconds, from the scheduler's own
// nanosecond counts (the tick counts of /proc/PID/stat are too coarse for an idle core).
double cpuSecondsOf(pid_t pid) {
    std::uint64_t nanos = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t onCpu = 0;
        if (in >> onCpu) nanos += onCpu;
    }
    return static_cast<double>(nanos) / 1e9;
}

int threadsOf(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// ---- start-up -------------------------------------------------------------------------

struct startupFigures {
    std::vector<double> millis;
    std::vector<double> residentMiB;
    std::vector<int> threads;
};

result<startupFigures> measureStartups(const settings& s, const std::string& root) {
    startupFigures f;
    for (int i = 0; i < s.startups; ++i) {
        const std::string dir = root + "/startup-" + std::to_string(i);
        const auto t0 = std::chrono::steady_clock::now();
        auto core = pb::coreChild::start(s.core, dir, 20s);
        if (!core) return std::unexpected(core.error());
        f.millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Idle: after the first tailnet poll and whatever start-up left to the pool.
        std::this_thread::sleep_for(4s);
        f.residentMiB.push_back(pb::figuresOf((*core)->pid()).residentMiB);
        f.threads.push_back(threadsOf((*core)->pid()));
    }
    return f;
}

// ---- opening the phone as the shell does ------------------------------------------------

result<boost::json::object> postJSON(const pb::shellAddress& shell, const std::string& path, const std::string& body) {
    auto answer = pb::shellRequest(shell, "POST", path, body);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) return std::unexpected(error(path + " answered " + std::to_string(answer->status) + ": " + answer->body));
    try {
        return boost::json::parse(answer->body).as_object();
    } catch (const std::exception&) {
        return std::unexpected(error(path + " answered no JSON object: " + answer->body));
    }
}

struct openedPhone {
    std::string pin;
    std::uint16_t proxyPort = 0;
    std::string cookie;
};

result<openedPhone> openPhone(const pb::shellAddress& shell) {
    if (auto started = pb::shellRequest(shell, "POST", "/api/lan/discover"); !started || started->status != 204)
        return std::unexpected(error("/api/lan/discover did not start discovery"));
    const std::string listed = std::string(R"("ip":")") + phoneAddress + R"(","online":true,"route":"lan")";
    for (int tries = 0;; ++tries) {
        auto state = pb::shellRequest(shell, "GET", "/api/state");
        if (state && state->body.find(listed) != std::string::npos) break;
        if (tries >= 300) return std::unexpected(error("the core did not find the phone on its local network"));
        std::this_thread::sleep_for(100ms);
    }
    const std::string ipBody = std::string(R"({"ip":")") + phoneAddress + R"("})";
    auto first = postJSON(shell, "/api/connect", ipBody);
    if (!first) return std::unexpected(first.error());
    openedPhone opened;
    if (const auto* pin = first->if_contains("pin"); pin && pin->is_string()) opened.pin = std::string(pin->as_string());
    if (opened.pin.empty()) return std::unexpected(error("/api/connect asked for no trust: " + boost::json::serialize(*first)));
    const std::string trust = std::string(R"({"ip":")") + phoneAddress + R"(","newPin":")" + opened.pin + R"("})";
    if (auto reset = pb::shellRequest(shell, "POST", "/api/pin/reset", trust); !reset || reset->status != 204)
        return std::unexpected(error("/api/pin/reset did not store the pin"));
    auto connected = postJSON(shell, "/api/connect", ipBody);
    if (!connected) return std::unexpected(connected.error());
    const auto* url = connected->if_contains("url");
    if (!url || !url->is_string()) return std::unexpected(error("/api/connect gave no url"));
    // "http://127.0.0.1:PORT/_pm_auth?k=CODE"
    const std::string text(url->as_string());
    const auto portAt = text.find("127.0.0.1:");
    const auto codeAt = text.find("/_pm_auth?k=");
    if (portAt == std::string::npos || codeAt == std::string::npos) return std::unexpected(error("not an auth url: " + text));
    opened.proxyPort = static_cast<std::uint16_t>(std::atoi(text.c_str() + portAt + 10));
    auto cookie = pb::proxyCookie(opened.proxyPort, text.substr(codeAt + 12));
    if (!cookie) return std::unexpected(cookie.error());
    opened.cookie = *cookie;
    return opened;
}

// ---- the rows ---------------------------------------------------------------------------

struct latencyFigures {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
};

latencyFigures latencyOf(std::vector<double> v) {
    latencyFigures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.p50 = pb::percentile(v, 0.5);
    f.p99 = pb::percentile(v, 0.99);
    f.p999 = pb::percentile(v, 0.999);
    f.max = v.back();
    return f;
}

// One run of a row over one path.
struct pathRun {
    latencyFigures echo;
    latencyFigures input;
    latencyFigures frameDelay;
    std::size_t frames = 0, keyFrames = 0, inputsSent = 0, answered = 0;
    double coreCpuSeconds = 0, seconds = 0;
};

struct rowRuns {
    std::vector<pathRun> direct, core;
};

result<pathRun> screenRun(const pb::relayPath& path, const pb::screenSettings& s, pid_t corePid) {
    double cpu0 = 0, cpu1 = 0;
    std::chrono::steady_clock::time_point t0, t1;
    auto ran = pb::runScreen(path, s, [&](pb::runMark m) {
        if (m == pb::runMark::opened) {
            cpu0 = cpuSecondsOf(corePid);
            t0 = std::chrono::steady_clock::now();
        } else {
            cpu1 = cpuSecondsOf(corePid);
            t1 = std::chrono::steady_clock::now();
        }
    });
    if (!ran) return std::unexpected(ran.error());
    pathRun r;
    r.input = latencyOf(ran->roundTrips);
    r.frameDelay = latencyOf(ran->frameDelays);
    r.frames = ran->frames;
    r.keyFrames = ran->keyFrames;
    r.inputsSent = ran->inputsSent;
    r.answered = ran->roundTrips.size();
    r.coreCpuSeconds = cpu1 - cpu0;
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    return r;
}

template <class F>
std::vector<double> each(const std::vector<pathRun>& runs, F f) {
    std::vector<double> out;
    for (const auto& r : runs) out.push_back(f(r));
    return out;
}

// "a / b / c" of the medians of each figure over the runs.
template <class... F>
std::string medians(const std::vector<pathRun>& runs, const char* format, F... f) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, median(each(runs, f))...);
    return buf;
}

// The median of the added figure, with its spread over the runs (paired by rep).
std::string added(const rowRuns& row, double (*f)(const pathRun&)) {
    std::vector<double> d;
    for (std::size_t i = 0; i < std::min(row.direct.size(), row.core.size()); ++i) d.push_back(f(row.core[i]) - f(row.direct[i]));
    if (d.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
    char buf[96];
    if (d.size() == 1) {
        std::snprintf(buf, sizeof buf, "%+.0f", d.front());
    } else {
        std::snprintf(buf, sizeof buf, "%+.0f (%+.0f..%+.0f)", median(d), *lo, *hi);
    }
    return buf;
}

void printRow(const std::string& name, const std::string& direct, const std::string& core, const std::string& add) {
    std::printf("%-40s %-26s %-26s %s\n", name.c_str(), direct.c_str(), core.c_str(), add.c_str());
}

int run(const settings& s) {
    if (auto why = pelmora::netnsLab::unavailable()) return fail("needs network namespaces: " + *why);
    char pattern[] = "/tmp/stream-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("cannot make a temporary folder");
    const std::string root = pattern;
    struct removeAtEnd {
        std::string dir;
        ~removeAtEnd() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{root};

    auto startups = measureStartups(s, root);
    if (!startups) return fail("start-up: " + startups.error().message());

    pelmora::netnsLab lab("pmsb");
    auto pair = lab.makePair("sb", {phoneAddress}, coreAddress);
    if (!pair) return fail(pair.error().message());

    std::unique_ptr<pelmora::phoneSim> phone;
    std::unique_ptr<pelmora::mdnsResponder> announcer;
    std::string phoneFailure;
    auto phoneStarted = pelmora::runInNetns(pair->phone, [&] {
        auto sim = pelmora::phoneSim::start({.keyDir = root + "/phone",
                                             .rotateKey = false,
                                             .listenAddress = phoneAddress,
                                             .port = phonePort,
                                             .name = "Pixel Bench",
                                             .model = "Pixel Bench",
                                             .threads = 2,
                                             .onRequest = {}});
        if (!sim) {
            phoneFailure = sim.error().message();
            return;
        }
        phone = std::move(*sim);
        auto responder = pelmora::mdnsResponder::start({.address = phoneAddress, .instance = "Pixel Bench", .host = "pixel-bench"});
        if (!responder) {
            phoneFailure = responder.error().message();
            return;
        }
        announcer = std::move(*responder);
    });
    if (!phoneStarted) return fail(phoneStarted.error().message());
    if (!phoneFailure.empty()) return fail("phone: " + phoneFailure);

    auto core = pb::coreChild::start(s.core, root + "/state", 20s, {pelmora::netnsLab::ipTool(), "netns", "exec", pair->core});
    if (!core) return fail(core.error().message());
    const pid_t corePid = (*core)->pid();

    std::string failure;
    rowRuns echo, screen, quiet, small;
    auto measured = pelmora::runInNetns(pair->core, [&] {
        auto opened = openPhone((*core)->shell());
        if (!opened) {
            failure = "opening the phone: " + opened.error().message();
            return;
        }
        pb::relayPath direct{.host = phoneAddress, .port = phonePort, .tls = true, .pin = opened->pin, .namespaced = true,
                             .hostHeader = "", .cookie = ""};
        pb::relayPath proxied{.host = "127.0.0.1", .port = opened->proxyPort, .tls = false, .pin = "", .namespaced = false,
                              .hostHeader = "", .cookie = opened->cookie};
        pb::screenSettings stream;
        stream.duration = s.screenSeconds;
        for (int rep = 0; rep < s.reps && failure.empty(); ++rep) {
            // The paths alternate, so that a change of the machine's load meets both.
            for (const bool throughCore : rep % 2 == 0 ? std::vector{false, true} : std::vector{true, false}) {
                const auto& path = throughCore ? proxied : direct;
                auto into = [&](rowRuns& row) -> std::vector<pathRun>& { return throughCore ? row.core : row.direct; };
                auto e = pb::measureEcho(path, echoBytes, s.echoCount, echoWarmup);
                if (!e) {
                    failure = "echo: " + e.error().message();
                    return;
                }
                pathRun er;
                er.echo = {e->p50, e->p99, e->p999, 0};
                into(echo).push_back(er);
                auto sr = screenRun(path, stream, corePid);
                if (!sr) {
                    failure = "screen: " + sr.error().message();
                    return;
                }
                into(screen).push_back(*sr);
            }
            pb::screenSettings hold;
            hold.duration = quietHold;
            hold.fps = 0;
            hold.inputRate = 0;
            auto q = screenRun(proxied, hold, corePid);
            if (!q) {
                failure = "quiet websocket: " + q.error().message();
                return;
            }
            quiet.core.push_back(*q);
            hold.duration = smallInputsHold;
            hold.inputRate = smallInputRate;
            auto si = screenRun(proxied, hold, corePid);
            if (!si) {
                failure = "small inputs: " + si.error().message();
                return;
            }
            small.core.push_back(*si);
        }
    });
    if (!measured) return fail(measured.error().message());
    if (!failure.empty()) return fail(failure);
    std::vector<pb::floorFigures> floors;
    for (int rep = 0; rep < s.reps; ++rep) {
        auto f = pb::measureRelayFloor(smallInputRate, pb::screenSettings{}.inputBytes, smallInputsHold);
        if (!f) return fail("bare relay: " + f.error().message());
        floors.push_back(*f);
    }

    std::printf("stream-bench: %s in its namespace, the phone at %s:%u in another, a veth pair between; %d rep(s), "
                "screen runs of %lld s\n",
                s.core.c_str(), phoneAddress, phonePort, s.reps, static_cast<long long>(s.screenSeconds.count()));
    std::vector<double> threads;
    for (int t : startups->threads) threads.push_back(t);
    std::printf("start-up to the shell line: median %.1f ms (min %.1f, max %.1f) over %d starts; idle RSS %.1f MiB, %.0f threads\n\n",
                median(startups->millis), *std::min_element(startups->millis.begin(), startups->millis.end()),
                *std::max_element(startups->millis.begin(), startups->millis.end()), s.startups,
                median(startups->residentMiB), median(threads));

    printRow("row", "direct TLS", "through the core", "added, median (spread)");
    const auto echoP = [](const std::vector<pathRun>& r) {
        return medians(r, "%.0f / %.0f / %.0f", [](const pathRun& x) { return x.echo.p50; },
                       [](const pathRun& x) { return x.echo.p99; }, [](const pathRun& x) { return x.echo.p999; });
    };
    printRow("echo 1 KiB p50 / p99 / p999, us", echoP(echo.direct), echoP(echo.core), "");
    printRow("  added p99, us", "", "", added(echo, [](const pathRun& x) { return x.echo.p99; }));
    printRow("  added p999, us", "", "", added(echo, [](const pathRun& x) { return x.echo.p999; }));
    const auto inputP = [](const std::vector<pathRun>& r) {
        return medians(r, "%.0f / %.0f / %.0f / %.0f", [](const pathRun& x) { return x.input.p50; },
                       [](const pathRun& x) { return x.input.p99; }, [](const pathRun& x) { return x.input.p999; },
                       [](const pathRun& x) { return x.input.max; });
    };
    printRow("screen input p50 / p99 / p999 / max, us", inputP(screen.direct), inputP(screen.core), "");
    printRow("  added p99, us", "", "", added(screen, [](const pathRun& x) { return x.input.p99; }));
    printRow("  added p999, us", "", "", added(screen, [](const pathRun& x) { return x.input.p999; }));
    const auto delayP = [](const std::vector<pathRun>& r) {
        return medians(r, "%.0f / %.0f / %.0f", [](const pathRun& x) { return x.frameDelay.p50; },
                       [](const pathRun& x) { return x.frameDelay.p99; }, [](const pathRun& x) { return x.frameDelay.max; });
    };
    printRow("screen frame delay p50 / p99 / max, us", delayP(screen.direct), delayP(screen.core), "");
    const auto jitter = [](const std::vector<pathRun>& r) {
        return medians(r, "%.0f", [](const pathRun& x) { return x.frameDelay.p99 - x.frameDelay.p50; });
    };
    printRow("screen frame jitter (p99 - p50), us", jitter(screen.direct), jitter(screen.core),
             added(screen, [](const pathRun& x) { return x.frameDelay.p99 - x.frameDelay.p50; }));
    const auto counts = [](const std::vector<pathRun>& r) {
        return medians(r, "%.0f (%.0f key), %.0f/%.0f inputs", [](const pathRun& x) { return double(x.frames); },
                       [](const pathRun& x) { return double(x.keyFrames); }, [](const pathRun& x) { return double(x.answered); },
                       [](const pathRun& x) { return double(x.inputsSent); });
    };
    printRow("screen frames, answered/sent inputs", counts(screen.direct), counts(screen.core), "");
    printRow("core CPU per minute of stream, s", "-",
             medians(screen.core, "%.2f", [](const pathRun& x) { return x.coreCpuSeconds / x.seconds * 60; }), "");
    printRow("core CPU, quiet websocket 10 s, % core", "-",
             medians(quiet.core, "%.3f", [](const pathRun& x) { return 100 * x.coreCpuSeconds / x.seconds; }), "");
    printRow("core CPU, 60 inputs/s echoed, % core", "-",
             medians(small.core, "%.3f", [](const pathRun& x) { return 100 * x.coreCpuSeconds / x.seconds; }), "");
    printRow("  their round trip p50 / p99, us", "-",
             medians(small.core, "%.0f / %.0f", [](const pathRun& x) { return x.input.p50; },
                     [](const pathRun& x) { return x.input.p99; }),
             "");
    std::vector<double> floorCpu, floorTrip;
    for (const auto& f : floors) {
        floorCpu.push_back(f.relayCpuPercent);
        floorTrip.push_back(f.roundTripP50us);
    }
    char floorText[64];
    std::snprintf(floorText, sizeof floorText, "%.3f", median(floorCpu));
    printRow("bare relay, 60 inputs/s echoed, % core", "-", floorText, "");
    std::snprintf(floorText, sizeof floorText, "%.0f", median(floorTrip));
    printRow("  its round trip p50, us", "-", floorText, "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto s = readSettings(argc, argv);
    if (!s) {
        std::fprintf(stderr, "stream-bench: %s\n%s", s.error().message().c_str(), usage);
        return 2;
    }
    return run(*s);
}
