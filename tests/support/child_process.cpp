/*
 * Runs a program over three pipes and turns each time-out into a deadline, so that repeated short
 * reads or polls share one limit. Output passes from the pipe through a buffer per stream, where
 * bytes that no caller has taken yet stay for the next call. The exit status is stored once the
 * child has been reaped, and from then on no signal is sent to its pid. The polling helper and the
 * temporary directory stand apart from the process class.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/base/fs.h"

namespace pelmora::testing {

namespace {

using clock = std::chrono::steady_clock;

// Never negative: poll takes a negative time-out as "wait for ever", while 0 still picks up data
// that is already there.
std::chrono::milliseconds left(clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return d.count() < 0 ? std::chrono::milliseconds(0) : d;
}

// One read with a time limit: bytes read, 0 at end of stream, -1 on time-out.
ssize_t readSome(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    // A read error counts as end of stream, so callers only tell "more" (above 0) from "stop".
    return n < 0 ? 0 : n;
}

}  // namespace

// `argv` must hold at least the program's path, which execv does not look up in PATH. If the
// program cannot be executed, the child exits with 127, which `wait` reports like any other exit
// code.
childProcess childProcess::start(const std::vector<std::string>& argv, bool stdinClosed) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from holding the parent's pipe ends; with its own copy of
    // in[1] it would never see end of file on stdin. The copies dup2 makes on 0, 1 and 2 do not
    // carry the flag and survive execv.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child must not inherit the test's blocked signals.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (stdinClosed) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
        } else {
            ::dup2(in[0], 0);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    childProcess child;
    child.pid_ = pid;
    child.in_ = in[1];
    child.out_ = out[0];
    child.err_ = err[0];
    if (stdinClosed) child.closeStdin();
    return child;
}

childProcess::childProcess(childProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      outBuffer_(std::move(o.outBuffer_)),
      errBuffer_(std::move(o.errBuffer_)),
      status_(o.status_) {}

childProcess::~childProcess() {
    // A child already reaped is left alone, since its pid may belong to another process by now.
    // After the kill, `wait` reaps the child so that no zombie remains.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

std::optional<std::string> childProcess::readLineFrom(int fd, std::string& buffer,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            // With "ab\ncd" buffered this returns "ab" and keeps "cd" for the next call.
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        // On time-out or end of stream an unfinished line stays in the buffer, where a later read
        // can complete it or `readRestOfStdout` can return it.
        if (readSome(fd, buffer, left(deadline)) <= 0) return std::nullopt;
    }
}

std::optional<std::string> childProcess::readLine(std::chrono::milliseconds timeout) {
    return readLineFrom(out_, outBuffer_, timeout);
}

std::string childProcess::readRestOfStdout(std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (readSome(out_, outBuffer_, left(deadline)) > 0) {
    }
    // Includes what `readLine` had buffered but not returned. On time-out this is whatever came so
    // far.
    return std::exchange(outBuffer_, {});
}

std::string childProcess::readStderr(std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (readSome(err_, errBuffer_, left(deadline)) > 0) {
    }
    return std::exchange(errBuffer_, {});
}

void childProcess::closeStdin() {
    if (in_ >= 0) ::close(in_);
    // The -1 makes a second call do nothing and keeps the destructor from closing a descriptor
    // number that has been reused.
    in_ = -1;
}

void childProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> childProcess::wait(std::chrono::milliseconds timeout) {
    // waitpid can reap a child only once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL, signal 9, gives -9.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            return status_;
        }
        if (clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, for a condition that came true during the final sleep, or for a zero
    // time-out that skipped the loop.
    return condition();
}

tempDir::tempDir() {
    std::string pattern = "/tmp/pelmora-test-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

tempDir::~tempDir() {
    // At most 20 tries with 50 ms after each failure, about one second in all.
    for (int attempt = 0; attempt < 20 && !removeAll(path_); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void tempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

}  // namespace pelmora::testing
