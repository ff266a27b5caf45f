// The process entry of the core: the controller starts it with a state directory, reads
// one JSON line per event from its standard output and keeps it alive for as long as
// it keeps its standard input open.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pelmora-core/flags.h"
#include "core/base/json.h"
#include "core/base/heap.h"
#include "core/base/open_files.h"
#include "core/base/stop_signals.h"
#include "core/process/start.h"

namespace {

constexpr const char* processName = "pelmora-core";

std::mutex outputMu;

// One output line: encoded first, then written whole under the output mutex, so lines
// from different threads never interleave. A failed write is ignored.
void tell(const std::map<std::string, std::string>& members) {
    std::string line = pelmora::encodeStringMap(members);
    line += '\n';
    std::lock_guard lock(outputMu);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void writeStderr(const std::string& text) {
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void endProcess(int code) {
    // Without running static destructors: other threads of the core may still be busy.
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t stopSignals = pelmora::blockStopSignals();
    pelmora::keepFreedMemory();
    pelmora::raiseOpenFileLimit();

    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto flags = pelmora::parseFlags(args);
    switch (flags.what) {
        case pelmora::flagOutcome::kind::help:
            writeStderr(pelmora::usageText(processName));
            return 0;
        case pelmora::flagOutcome::kind::bad:
            writeStderr(flags.problem + "\n" + pelmora::usageText(processName));
            return 2;
        case pelmora::flagOutcome::kind::parsed:
            break;
    }
    if (flags.values.dir.empty()) {
        writeStderr("-dir is required\n");
        return 2;
    }

    pelmora::Options options;
    options.Dir = flags.values.dir;
    options.Version = flags.values.version;
    options.LicensesDir = flags.values.licensesDir;
    options.TailscaledSocket = flags.values.tailscaledSocket;
    options.ProcessName = processName;
    options.OnRestart = [] {
        tell({{"type", "restart"}});
        endProcess(0);
    };

    auto core = pelmora::Start(std::move(options));
    if (!core) {
        tell({{"message", core.error().message()}, {"type", "error"}});
        endProcess(1);
    }
    tell({{"type", "shell"}, {"url", (*core)->URL()}});
    pelmora::Core* running = core->get();

    // Closing our standard input is the controller's normal way to stop us.
    std::thread([running] {
        char buf[4096];
        while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
        }
        running->Stop();
        endProcess(0);
    }).detach();

    pelmora::waitForStop(stopSignals);
    running->Stop();
    endProcess(0);
}
