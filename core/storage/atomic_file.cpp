#include "core/storage/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/base/fs.h"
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
        temp = dir + "/" + std::string(temporaryPrefix) + randomHex(8);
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

namespace {

// Refuses what is not a regular file; its message names the read, as a read of a
// directory does.
result<void> refuseIrregular(const struct stat& st, const std::string& path) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return std::unexpected(error::fromErrno(EISDIR, "read", path));
    return std::unexpected(error("read " + path + ": not a regular file"));
}

error tooLarge(const std::string& path) {
    return error(error::fromErrno(EFBIG, "read", path).message(), errorKind::tooLarge);
}

}  // namespace

result<std::vector<std::uint8_t>> readFileAll(const std::string& path, std::size_t maxBytes) {
    // A FIFO or device is refused before it is opened: opening a FIFO waits for a writer,
    // and opening a device may act on it. O_NONBLOCK keeps one swapped in after the look
    // from blocking the open, and the second look refuses it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(error::fromErrno(errno, "open", path));
    if (auto regular = refuseIrregular(st, path); !regular) return std::unexpected(regular.error());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(error::fromErrno(errno, "open", path));
    auto fail = [&fd](error e) -> result<std::vector<std::uint8_t>> {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    if (::fstat(fd, &st) != 0) return fail(error::fromErrno(errno, "stat", path));
    if (auto regular = refuseIrregular(st, path); !regular) return fail(regular.error());
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return fail(tooLarge(path));

    // One byte past the bound tells a file at the bound from a longer one; the size is
    // only a hint, since a file may grow while it is read (and some report none).
    const std::size_t limit = maxBytes + 1;
    std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 512;
    std::vector<std::uint8_t> buf(std::min(capacity, limit));
    std::size_t used = 0;
    for (;;) {
        if (used == buf.size()) {
            if (used == limit) {
                wipe(buf);
                return fail(tooLarge(path));
            }
            std::vector<std::uint8_t> bigger(std::min(buf.size() * 2, limit));
            std::memcpy(bigger.data(), buf.data(), used);
            wipe(buf);
            buf.swap(bigger);
        }
        ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            wipe(buf);
            return fail(error::fromErrno(err, "read", path));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Shrinking in place keeps the bytes in the one buffer the caller will clear.
    buf.resize(used);
    return buf;
}

namespace {

// "20270101T120000Z": names of this form sort in the order of their times.
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(text, n);
}

std::vector<std::string> namesStartingWith(const std::string& dir, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// The name of the next copy among `sorted`, the names of the copies kept so far: the
// prefix and the UTC time, or, when that does not sort after the newest copy (a second
// copy within one second, a clock set back), the newest's time with the next two-digit
// counter. Empty when the counters of that time are used up.
std::string nextCopyName(const std::vector<std::string>& sorted, const std::string& prefix) {
    std::string name = prefix + utcStamp();
    if (sorted.empty() || name > sorted.back()) return name;
    std::string_view newest = std::string_view(sorted.back()).substr(prefix.size());
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    int counter = 1;
    const std::size_t n = newest.size();
    if (n > 3 && newest[n - 3] == '-' && digit(newest[n - 2]) && digit(newest[n - 1])) {
        counter = (newest[n - 2] - '0') * 10 + (newest[n - 1] - '0');
        newest.remove_suffix(3);
    }
    if (counter >= 99) return {};
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%02d", counter + 1);
    return prefix + std::string(newest) + suffix;
}

}  // namespace

void keepUnreadableFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    const std::string dir = directoryOf(path);
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = base + std::string(unreadableInfix);

    // The oldest copies go first, and names sort by time, so the new one must sort last.
    auto copies = namesStartingWith(dir, prefix);
    std::sort(copies.begin(), copies.end());
    const std::string name = nextCopyName(copies, prefix);
    if (name.empty()) return;
    const std::string copy = joinPath(dir, name);
    // A hard link keeps the file in place until its replacement lands; where links are
    // not to be had, moving it aside still keeps every byte, and the reader then finds no
    // file, which it treats as it treats one it cannot read.
    if (::link(path.c_str(), copy.c_str()) != 0) {
        if (errno == EEXIST || ::rename(path.c_str(), copy.c_str()) != 0) return;
    }
    copies.push_back(name);
    for (std::size_t i = 0; i + keptUnreadableCopies < copies.size(); ++i)
        (void)::unlink(joinPath(dir, copies[i]).c_str());
}

void removeLeftoverTemporaries(const std::string& dir) {
    for (const auto& name : namesStartingWith(dir, temporaryPrefix)) {
        const std::string path = joinPath(dir, name);
        struct stat st {};
        // Only files: a directory of that name is none of ours.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
    }
}

}  // namespace pelmora
