#include "core/storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/random.h"
#include "core/storage/seal_box.h"

namespace pelmora {

namespace {

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

result<void> writeAll(int fd, std::span<const std::uint8_t> content, const std::string& name) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(error::fromErrno(errno, "write", name));
        }
        content = content.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// The rename is durable only once the directory entry is on disk too. The new content is
// already in place when this runs, so a failure here is not reported: the write did
// happen, and saying otherwise would make callers keep stale state.
void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

result<void> writeFileAtomic(const std::string& path, std::span<const std::uint8_t> content,
                             unsigned mode) {
    const std::string dir = directoryOf(path);
    std::string temp;
    int fd = -1;
    // A clash of 16 random hex digits is all but impossible; retrying covers it anyway.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        temp = dir + "/.tmp-" + randomHex(8);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(error::fromErrno(errno, "open", temp));
    }
    if (fd < 0) return std::unexpected(error::fromErrno(EEXIST, "open", temp));

    auto fail = [&](error e) -> result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(e));
    };

    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(error::fromErrno(errno, "chmod", temp));
    if (auto w = writeAll(fd, content, temp); !w) return fail(w.error());
    if (::fsync(fd) != 0) return fail(error::fromErrno(errno, "sync", temp));
    // Linux releases the descriptor even when close reports an error.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(error::fromErrno(errno, "close", temp));
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(error::fromErrno(errno, "rename", path));
    syncDirectory(dir);
    return {};
}

result<void> writeFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
    return writeFileAtomic(path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                           mode);
}

result<std::vector<std::uint8_t>> readFileAll(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::fromErrno(errno, "open", path));

    struct stat st {};
    std::size_t capacity = 512;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::vector<std::uint8_t> buf(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == buf.size()) {
            std::vector<std::uint8_t> bigger(buf.size() * 2);
            std::memcpy(bigger.data(), buf.data(), used);
            wipe(buf);
            buf.swap(bigger);
        }
        ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            wipe(buf);
            return std::unexpected(error::fromErrno(err, "read", path));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Shrinking in place keeps the bytes in the one buffer the caller will clear.
    buf.resize(used);
    return buf;
}

}  // namespace pelmora
