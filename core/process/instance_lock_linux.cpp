#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/text.h"
#include "core/process/instance_lock.h"

namespace pelmora {

namespace {

using namespace std::chrono_literals;

// The locked byte lies well past any process id text, so the id stays readable.
constexpr off_t lockedByte = 4096;

struct flock lockRequest(short type) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = lockedByte;
    request.l_len = 1;
    return request;
}

// A process that has ended but not been reaped still exists as a zombie.
bool processEnded(int pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitForEnd(int pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (processEnded(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return processEnded(pid);
}

}  // namespace

result<lockFileHandle> openLockFile(const std::string& path) {
    // O_NONBLOCK: a FIFO in the file's place must not hold up the open; on the regular
    // file that is then required it changes nothing.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return std::unexpected(error::fromErrno(errno, "open", path));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(error("open " + path + ": not a regular file"));
    }
    (void)::fchmod(fd, 0600);
    return fd;
}

void closeLockFile(lockFileHandle file) {
    if (file != noLockFile) ::close(file);
}

result<bool> tryLockFile(lockFileHandle file) {
    // Open-file-description locks belong to this open file, not to the process, so they
    // also exclude a second open of the same file within one process.
    auto request = lockRequest(F_WRLCK);
    if (::fcntl(file, F_OFD_SETLK, &request) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(error::fromErrno(errno, "lock", "core.lock"));
}

void releaseLockFile(lockFileHandle file) {
    auto request = lockRequest(F_UNLCK);
    (void)::fcntl(file, F_OFD_SETLK, &request);
}

result<void> writeLockPID(lockFileHandle file, int pid) {
    if (::ftruncate(file, 0) != 0) return std::unexpected(error::fromErrno(errno, "truncate", "core.lock"));
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%d\n", pid);
    if (::pwrite(file, text, static_cast<std::size_t>(n), 0) != n)
        return std::unexpected(error::fromErrno(errno, "write", "core.lock"));
    if (::fsync(file) != 0) return std::unexpected(error::fromErrno(errno, "sync", "core.lock"));
    return {};
}

int currentPID() { return static_cast<int>(::getpid()); }

bool verifyCorePID(int pid, const std::string& processName) {
    if (pid <= 0 || pid == currentPID() || processName.empty()) return false;
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    std::string path(buf, static_cast<std::size_t>(n));
    // An executable replaced by an update still names the core that is running.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const auto slash = path.rfind('/');
    const std::string base = toLower(slash == std::string::npos ? path : path.substr(slash + 1));
    const std::string name = toLower(processName);
    return !base.empty() && (base == name || base == name + ".exe");
}

bool terminatePID(int pid, const std::function<bool()>& followUp, std::chrono::milliseconds wait) {
    if (pid <= 0 || pid == currentPID()) return false;
    if (::kill(pid, SIGTERM) != 0) return followUp ? followUp() : false;
    if (!waitForEnd(pid, wait)) {
        ::kill(pid, SIGKILL);
        waitForEnd(pid, 500ms);
    }
    return followUp ? followUp() : true;
}

}  // namespace pelmora
