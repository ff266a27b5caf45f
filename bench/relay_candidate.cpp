// relay-candidate: our per-device proxy, alone, in front of one phone or benchmark
// device on loopback. The device is made to look like a tailnet phone: a simulated
// overlay node maps an overlay address to the device's loopback port, the device's pin
// is trusted for that address, and the proxy set opens its proxy as the shell's connect
// would. The program then prints, as KEY=VALUE lines that ../shared/bench-relay/run.sh
// and relay-bench read:
//   CANDIDATE_URL=http://127.0.0.1:PORT  CANDIDATE_HOST=127.0.0.1:PORT
//   CANDIDATE_AUTH_CODE=<unused code>  CANDIDATE_PID=<pid>  CANDIDATE_NAME=pelmora
// and "ready". It runs until SIGINT or SIGTERM, or --lifetime seconds. With --control
// it also answers its standard input: "cpu" with "cpu_us=N" (its own user plus system
// time, from getrusage), "heap" with "heap_bytes=N" (what its heap has handed out and
// not had back), "code" with "code=<a fresh auth code>"; the end of the input ends it.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "bench/bench_flags.h"
#include "core/base/fs.h"
#include "core/base/io_loops.h"
#include "core/base/ip.h"
#include "core/base/heap.h"
#include "core/base/stop_signals.h"
#include "core/base/text.h"
#include "core/devices/pins.h"
#include "core/devices/proxy_set.h"
#include "core/tailnet_sim/simulated_node.h"

namespace asio = boost::asio;
using pelmora::error;
using pelmora::result;

namespace {

constexpr const char* usage =
    "usage: relay-candidate --device-port PORT --pin PIN [--device-addr 127.0.0.1] [--overlay 100.100.7.7]\n"
    "                       [--state-dir DIR] [--threads N] [--loops N] [--spin US]\n"
    "                       [--lifetime SECONDS] [--control]\n"
    "  The device must listen on a loopback address; PIN is the SHA-256 of its certificate's\n"
    "  SubjectPublicKeyInfo (64 hex digits). Without --state-dir a fresh folder is used and removed.\n"
    "  --threads: the pool for listeners and timers (default 2 to 4); --loops: the event loops\n"
    "  serving the proxy's connections (default: one per processor, at most 16); --spin: how long\n"
    "  a loop polls after its last event, in microseconds (default: the core's).\n";

// The shell origin the proxy admits besides its own; no shell runs here, and the
// harness sends no Origin.
constexpr const char* shellOrigin = "http://127.0.0.1:47829";
constexpr const char* phoneName = "bench device";

std::mutex outputMu;

void printLine(const std::string& line) {
    std::lock_guard lock(outputMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

long long cpuMicros() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<long long>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

// The pool the core runs its servers on: as many threads as it would use.
unsigned defaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

int fail(const std::string& message) {
    std::fprintf(stderr, "relay-candidate: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stopSignals = pelmora::blockStopSignals();
    pelmora::keepFreedMemory();

    auto flags = pelmora::bench::parseFlags(argc, argv, {"control", "help"},
                                            {"device-addr", "device-port", "pin", "overlay", "state-dir", "threads", "loops", "spin",
                                             "lifetime"});
    if (!flags) return std::fprintf(stderr, "relay-candidate: %s\n%s", flags.error().message().c_str(), usage), 2;
    if (flags->has("help")) return std::fputs(usage, stdout), 0;
    const std::string pin = pelmora::toLower(flags->text("pin"));
    const int devicePort = std::atoi(flags->text("device-port").c_str());
    if (!pelmora::isPin(pin) || devicePort <= 0 || devicePort > 65535) {
        return std::fprintf(stderr, "relay-candidate: --device-port and --pin are required\n%s", usage), 2;
    }
    boost::system::error_code ec;
    const auto deviceAddr = asio::ip::make_address(flags->text("device-addr", "127.0.0.1"), ec);
    if (ec || !deviceAddr.is_loopback()) return fail("--device-addr must be a loopback address");
    auto overlay = pelmora::ipAddr::parse(flags->text("overlay", "100.100.7.7"));
    if (!overlay) return fail("--overlay: " + overlay.error().message());
    const unsigned threads = flags->has("threads") ? std::max(1, std::atoi(flags->text("threads").c_str())) : defaultThreads();
    const std::size_t loopCount = flags->has("loops") ? std::max(1, std::atoi(flags->text("loops").c_str()))
                                                      : pelmora::ioLoops::defaultCount();

    std::string dir = flags->text("state-dir");
    bool ownDir = false;
    if (dir.empty()) {
        char dirTemplate[] = "/tmp/relay-candidate-XXXXXX";
        if (::mkdtemp(dirTemplate) == nullptr) return fail("mkdtemp: " + error::fromErrno(errno).message());
        dir = dirTemplate;
        ownDir = true;
    } else if (auto made = pelmora::makeDirs(dir, 0700); !made) {
        return fail(made.error().message());
    }

    // The core bounds what its allocator keeps of freed memory; so does its stand-in.
    const pelmora::heapTrimmer heap;
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    const auto spin = flags->has("spin") ? std::chrono::microseconds(std::atol(flags->text("spin").c_str()))
                                         : pelmora::proxyLoopSpin;
    auto loops = std::make_shared<pelmora::ioLoops>(loopCount, spin);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });

    auto node = pelmora::tailnet::simulatedNode::create();
    int status = 0;
    std::shared_ptr<pelmora::proxySet> set;
    const auto run = [&]() -> result<void> {
        if (auto mapped = node->mapAddress(*overlay, {deviceAddr, static_cast<unsigned short>(devicePort)}); !mapped) {
            return mapped;
        }
        pelmora::proxySetConfig config;
        config.dir = dir;
        config.executor = ioc.get_executor();
        config.loops = loops;
        config.node = node;
        config.shellOrigin = shellOrigin;
        auto made = pelmora::proxySet::create(std::move(config));
        if (!made) return std::unexpected(made.error());
        set = *made;
        const std::string address = overlay->text();
        if (auto trusted = set->resetPin(address, pin, false); !trusted) return trusted;
        auto opened = set->open(address, phoneName);
        if (!opened) return std::unexpected(opened.error());
        const std::string hostPort = "127.0.0.1:" + std::to_string(opened->port);
        printLine("CANDIDATE_URL=http://" + hostPort);
        printLine("CANDIDATE_HOST=" + hostPort);
        printLine("CANDIDATE_AUTH_CODE=" + opened->code);
        printLine("CANDIDATE_PID=" + std::to_string(::getpid()));
        printLine("CANDIDATE_NAME=pelmora");
        printLine("ready");

        std::atomic<bool> inputEnded = false;
        std::thread control;
        if (flags->has("control")) {
            control = std::thread([&] {
                std::string line;
                while (std::getline(std::cin, line)) {
                    if (line == "cpu") {
                        printLine("cpu_us=" + std::to_string(cpuMicros()));
                    } else if (line == "heap") {
                        printLine("heap_bytes=" + std::to_string(pelmora::sampleHeap().inUse));
                    } else if (line == "code") {
                        auto again = set->open(address, phoneName);
                        printLine(again ? "code=" + again->code : "error=" + again.error().message());
                    } else {
                        printLine("error=unknown command");
                    }
                }
                inputEnded = true;
                ::kill(::getpid(), SIGTERM);
            });
        }
        const long lifetime = flags->has("lifetime") ? std::atol(flags->text("lifetime").c_str()) : 0;
        pelmora::waitForStop(stopSignals, std::chrono::seconds(lifetime));
        if (control.joinable()) {
            // A stop by signal leaves the reader blocked on an input nobody closes.
            if (!inputEnded) control.detach();
            else control.join();
        }
        return pelmora::ok();
    };
    if (auto ran = run(); !ran) status = fail(ran.error().message());

    if (set) set->closeAll();
    set.reset();
    loops->stop();
    node->close();
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    if (ownDir) (void)pelmora::removeAll(dir);
    std::fflush(stdout);
    // A detached control reader may still sit in getline; leave without unwinding it.
    std::_Exit(status);
}
