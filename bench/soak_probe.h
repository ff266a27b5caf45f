#pragma once
// What the soak benchmark looks at in the processes it starts: a process's resident
// memory and open files (from /proc), the real core started as the controller starts
// it (its shell line read, its standard input kept open), requests to the core's shell
// with the shell key, and a probe that times "/api/state" over and over on a thread of
// its own while a load runs.
//
// Thread-safety: `shellRequest` and `processFigures` are plain functions, safe from
// any thread; a `coreChild` and a `stateProbe` are used by one thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/proxy_child.h"
#include "core/base/error.h"

namespace pelmora::bench {

struct processFigures {
    double residentMiB = 0;
    int openFiles = 0;
};

// VmRSS of /proc/PID/status and the entries of /proc/PID/fd; zeros for a process that
// is gone.
processFigures figuresOf(pid_t pid);

// The core's shell as its URL names it: "http://127.0.0.1:PORT/?s=…#k=KEY".
struct shellAddress {
    std::uint16_t port = 0;
    std::string key;
};

struct shellAnswer {
    int status = 0;
    std::string body;
};

// Sends all of `bytes` on a blocking socket.
result<void> sendAll(int fd, std::string_view bytes);

// One request on a fresh loopback connection with the guard's Host and X-Key headers,
// read to the end of the answer (Connection: close).
result<shellAnswer> shellRequest(const shellAddress& shell, std::string_view method, std::string_view path,
                                 std::string_view body = {});

// The real core in a child process: `pelmora-core -dir DIR`, whose shell line is read
// within `timeout`. `wrapper` goes before the program (a command that runs it in a
// network namespace, and then has its pid). The destructor closes its standard input,
// the controller's way to stop it, and ends it by its pid if it has not ended within a
// few seconds.
class coreChild {
public:
    static result<std::unique_ptr<coreChild>> start(const std::string& program, const std::string& dir,
                                                    std::chrono::seconds timeout,
                                                    const std::vector<std::string>& wrapper = {});
    ~coreChild();
    coreChild(const coreChild&) = delete;
    coreChild& operator=(const coreChild&) = delete;

    pid_t pid() const { return child_.pid; }
    const shellAddress& shell() const { return shell_; }

private:
    coreChild() = default;

    pipedChild child_;
    shellAddress shell_;
};

// Times "GET /api/state" one request after another, `spacing` apart, until `stop`.
class stateProbe {
public:
    stateProbe(shellAddress shell, std::chrono::milliseconds spacing);
    ~stateProbe();
    stateProbe(const stateProbe&) = delete;
    stateProbe& operator=(const stateProbe&) = delete;

    // The latencies in milliseconds, and how many requests failed.
    struct samples {
        std::vector<double> millis;
        int failed = 0;
    };
    samples stop();

private:
    void run();

    const shellAddress shell_;
    const std::chrono::milliseconds spacing_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    samples taken_;  // guarded by mu_
    std::thread thread_;
};

// The value at `share` (0.5, 0.99) of the sorted samples; 0 for none.
double percentile(std::vector<double> values, double share);

}  // namespace pelmora::bench
