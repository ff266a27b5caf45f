#pragma once
// The proxy under measurement in a process of its own (relay-candidate in control
// mode), so that its CPU time is its own: the client and the simulated phone run in the
// benchmark's process, and their work would otherwise blur the proxy's share. The child
// announces itself with KEY=VALUE lines (the port and an unused auth code) and answers
// "cpu" on its standard input with its own getrusage figure; the end of its standard
// input ends it.
//
// One thread uses a child at a time. The destructor ends the child (by its pid only) and
// waits for it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace pelmora::bench {

// A child process with its standard input and output on pipes (standard error stays
// the caller's).
struct pipedChild {
    pid_t pid = -1;
    int in = -1;   // the child's standard input
    int out = -1;  // the child's standard output
};
result<pipedChild> startPiped(const std::vector<std::string>& argv);
// Closes both pipes (the end of its input asks a child to stop) and waits for the
// child; one that has not ended within a few seconds is ended by its pid.
void endPiped(pipedChild& child);

class proxyChild {
public:
    // Starts `argv`, reads its KEY=VALUE lines up to "ready" within `timeout`.
    static result<std::unique_ptr<proxyChild>> start(const std::vector<std::string>& argv,
                                                     std::chrono::seconds timeout);
    ~proxyChild();
    proxyChild(const proxyChild&) = delete;
    proxyChild& operator=(const proxyChild&) = delete;

    pid_t pid() const { return child_.pid; }
    // A value the child announced; empty when it did not.
    std::string value(const std::string& key) const;
    // The child's user plus system CPU time so far, in seconds.
    result<double> cpuSeconds();
    // What the child's heap has handed out and not had back, in MiB.
    result<double> heapInUseMiB();

private:
    proxyChild() = default;
    // Sends `command` and reads the number of its answer "PREFIX=N".
    result<long long> askNumber(std::string_view command, std::string_view prefix);
    result<std::string> readLine(std::chrono::milliseconds timeout);

    pipedChild child_;
    std::string pending_;
    std::map<std::string, std::string> values_;
};

}  // namespace pelmora::bench
