/*
 * Starts a child process on two pipes, reads its announcements up to "ready", then asks it for
 * numbers one line at a time. startPiped and endPiped handle the process itself and can be used
 * alone; proxyChild adds the line protocol on top. Its replies pass through readLine, which keeps
 * surplus bytes in `pending_` for the next call. Commands and answers are matched only by their
 * order, so each answer must be read before the next command.
 */
#include "bench/proxy_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <utility>

namespace pelmora::bench {

namespace {

using namespace std::chrono_literals;
constexpr auto answerTimeout = 10s;
constexpr auto exitWait = 5s;

// Polls every 10 ms and tests at least once, even with a limit of 0. A true result means the child
// is reaped or was no longer ours to wait for (ECHILD); its pid may then be reused and must not be
// signalled.
bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

result<pipedChild> startPiped(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(error("no program"));
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps these ends out of other programs started meanwhile. One holding a copy of
    // the write end would stop the child from ever seeing the end of its input.
    if (::pipe2(toChild, O_CLOEXEC) != 0) return std::unexpected(error::fromErrno(errno));
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(toChild[0]);
        ::close(toChild[1]);
        return std::unexpected(error::fromErrno(err));
    }
    // Built before the fork, since a child of a threaded process should not allocate. The pointers
    // refer to the strings in `argv`; execv searches no PATH, so the first must be a path.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(error::fromErrno(errno));
    if (pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execv(args[0], args.data());
        // Reached only if execv failed. The caller still gets a pipedChild and notices when `out`
        // ends. _Exit skips the exit handlers and buffers copied from the parent.
        std::_Exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    return pipedChild{pid, toChild[1], fromChild[0]};
}

void endPiped(pipedChild& child) {
    if (child.in >= 0) ::close(child.in);
    if (child.out >= 0) ::close(child.out);
    child.in = child.out = -1;
    // Also guards the kill calls below, where a pid of -1 would address every process we may
    // signal. The exchange makes a second call harmless.
    if (child.pid <= 0) return;
    const pid_t pid = std::exchange(child.pid, -1);
    // Three stages of up to 5 s each: end of input, SIGTERM, SIGKILL, so at most about 15 s.
    if (waitExit(pid, exitWait)) return;
    ::kill(pid, SIGTERM);
    if (waitExit(pid, exitWait)) return;
    ::kill(pid, SIGKILL);
    waitExit(pid, exitWait);
}

result<std::unique_ptr<proxyChild>> proxyChild::start(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    auto piped = startPiped(argv);
    if (!piped) return std::unexpected(piped.error());
    std::unique_ptr<proxyChild> child(new proxyChild());
    // Stored before the first read, so that a failure below ends the child through the destructor.
    child->child_ = *piped;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One deadline covers all lines together, not each line.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto line = child->readLine(std::max(left, 1ms));
        if (!line) return std::unexpected(error(argv[0] + ": " + line.error().message()));
        if (*line == "ready") return child;
        // Splits at the first '=', so a value may contain more of them. Lines without one are
        // ignored, and a repeated key keeps its last value.
        const auto eq = line->find('=');
        if (eq != std::string::npos) child->values_[line->substr(0, eq)] = line->substr(eq + 1);
    }
}

proxyChild::~proxyChild() { endPiped(child_); }

std::string proxyChild::value(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

result<long long> proxyChild::askNumber(std::string_view command, std::string_view prefix) {
    const std::string ask = std::string(command) + "\n";
    if (::write(child_.in, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
        return std::unexpected(error("the proxy process does not listen: " + error::fromErrno(errno).message()));
    }
    auto line = readLine(answerTimeout);
    if (!line) return std::unexpected(line.error());
    long long n = 0;
    // For prefix "cpu_us" the line "cpu_us=1500000" gives 1500000, or 1.5 s in cpuSeconds. The
    // length is tested before the '=' is indexed; text after the digits is ignored.
    if (!line->starts_with(prefix) || line->size() <= prefix.size() || (*line)[prefix.size()] != '=' ||
        std::from_chars(line->data() + prefix.size() + 1, line->data() + line->size(), n).ec != std::errc()) {
        return std::unexpected(error("unexpected answer from the proxy process: " + *line));
    }
    return n;
}

result<double> proxyChild::cpuSeconds() {
    auto micros = askNumber("cpu", "cpu_us");
    if (!micros) return std::unexpected(micros.error());
    return static_cast<double>(*micros) / 1e6;
}

result<double> proxyChild::heapInUseMiB() {
    auto bytes = askNumber("heap", "heap_bytes");
    if (!bytes) return std::unexpected(bytes.error());
    return static_cast<double>(*bytes) / (1 << 20);
}

result<std::string> proxyChild::readLine(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks at buffered bytes before the clock or the pipe, as one read may bring several
        // lines: "a=1\nready\n" returns "a=1" and leaves "ready\n".
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(error("no answer in time", errorKind::timeout));
        pollfd p{child_.out, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // After a poll timeout the loop goes round once more, and the deadline test above reports
        // it.
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(child_.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // An unfinished last line is not returned; the caller gets the closed error instead.
        if (n <= 0) return std::unexpected(error("the process ended", errorKind::closed));
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace pelmora::bench
