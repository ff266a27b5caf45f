#include "bench/soak_probe.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "bench/loopback_stream.h"
#include "bench/proxy_child.h"

namespace pelmora::bench {

namespace {

using namespace std::chrono_literals;
constexpr auto requestTimeout = std::chrono::seconds(30);

// The text between `before` and the first of `ends` after it; empty when absent.
std::string between(std::string_view text, std::string_view before, std::string_view ends) {
    const auto at = text.find(before);
    if (at == std::string_view::npos) return {};
    const auto from = at + before.size();
    const auto to = text.find_first_of(ends, from);
    return std::string(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

}  // namespace

result<void> sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(error::fromErrno(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

processFigures figuresOf(pid_t pid) {
    processFigures f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) f.residentMiB = std::atof(line.c_str() + 6) / 1024.0;
    }
    if (DIR* d = ::opendir((base + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++f.openFiles;
        ::closedir(d);
    }
    return f;
}

result<shellAnswer> shellRequest(const shellAddress& shell, std::string_view method, std::string_view path,
                                 std::string_view body) {
    auto fd = connectLoopback("127.0.0.1", shell.port, requestTimeout);
    if (!fd) return std::unexpected(fd.error());
    std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(shell.port) + "\r\nX-Key: " + shell.key +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n";
    request += body;
    if (auto sent = sendAll(*fd, request); !sent) {
        ::close(*fd);
        return std::unexpected(sent.error());
    }
    std::string answer;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(*fd);
            return std::unexpected(error::fromErrno(err));
        }
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    shellAnswer out;
    if (!answer.starts_with("HTTP/1.")) return std::unexpected(error("no HTTP answer"));
    out.status = std::atoi(answer.c_str() + answer.find(' ') + 1);
    if (const auto head = answer.find("\r\n\r\n"); head != std::string::npos) out.body = answer.substr(head + 4);
    return out;
}

result<std::unique_ptr<coreChild>> coreChild::start(const std::string& program, const std::string& dir,
                                                    std::chrono::seconds timeout,
                                                    const std::vector<std::string>& wrapper) {
    if (::access(program.c_str(), X_OK) != 0) return std::unexpected(error(program + " was not built"));
    std::vector<std::string> argv = wrapper;
    // No daemon socket: a Tailscale daemon this machine may run stays out of the measurement.
    argv.insert(argv.end(), {program, "-dir", dir, "-version", "0.0.0-bench", "-tailscaled-socket", dir + ".no-tailscaled.sock"});
    auto piped = startPiped(argv);
    if (!piped) return std::unexpected(piped.error());
    std::unique_ptr<coreChild> child(new coreChild());
    child->child_ = *piped;

    std::string line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(error("the core printed no shell line in time"));
        pollfd p{child->child_.out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::read(child->child_.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(error("the core ended before its shell line"));
        line.append(buf, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    const std::string port = between(line, "http://127.0.0.1:", "/");
    child->shell_.key = between(line, "#k=", "\"");
    child->shell_.port = static_cast<std::uint16_t>(std::atoi(port.c_str()));
    if (child->shell_.port == 0 || child->shell_.key.empty()) return std::unexpected(error("not a shell line: " + line));
    return child;
}

coreChild::~coreChild() { endPiped(child_); }

stateProbe::stateProbe(shellAddress shell, std::chrono::milliseconds spacing)
    : shell_(std::move(shell)), spacing_(spacing), thread_([this] { run(); }) {}

stateProbe::~stateProbe() { (void)stop(); }

void stateProbe::run() {
    while (!stopping_.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = shellRequest(shell_, "GET", "/api/state");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        {
            std::lock_guard lock(mu_);
            if (answer && answer->status == 200) taken_.millis.push_back(ms);
            else ++taken_.failed;
        }
        std::this_thread::sleep_for(spacing_);
    }
}

stateProbe::samples stateProbe::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return taken_;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace pelmora::bench
