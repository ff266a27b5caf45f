/*
 * Edits path text, and creates or deletes directory trees by recursion. An absolute path is made
 * by putting the working directory before the input and cleaning the whole. The disk helpers count
 * a goal already reached as success, so a repeated call does no harm, and otherwise report the
 * first failure they met. No state outlives a call.
 */
#include "core/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelmora {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." cancels the part before it unless that is itself a kept "..": "a/../../b"
            // becomes "../b", while "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string absPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::vector<char> buf(4096);
    if (!::getcwd(buf.data(), buf.size())) return cleanPath(path);
    // An empty path gives the working directory itself, since cleaning drops the added slash.
    return cleanPath(std::string(buf.data()) + "/" + std::string(path));
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

result<void> makeDirs(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(error::fromErrno(ENOTDIR, "mkdir", path));
    }
    // Parents first, then this one; a racing creator is fine.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    // The recursion ends at a first-level name: "/a" has its slash at 0 and "a" has none, so
    // neither asks for a parent.
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = makeDirs(trimmed.substr(0, slash), mode); !parent) return parent;
    }
    if (::mkdir(trimmed.c_str(), mode) != 0) {
        // Saved first, since the stat below may overwrite errno.
        const int err = errno;
        if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(error::fromErrno(err, "mkdir", path));
    }
    return {};
}

namespace {

result<void> removeAt(int dirfd, const char* name, const std::string& shown) {
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return {};
    // Unlinking a directory fails with EISDIR on Linux and EPERM under POSIX, so only these two
    // lead on to the directory steps.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(error::fromErrno(errno, "unlink", shown));
    // Children are looked up relative to this descriptor, not by full path. O_NOFOLLOW makes the
    // open fail if a link has replaced the directory since the unlink attempt.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error::fromErrno(errno, "open", shown));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return std::unexpected(error::fromErrno(errno, "opendir", shown));
    }
    // Keeps the first error while the siblings are still tried, so the "not empty" failure of the
    // final rmdir cannot hide its cause.
    result<void> outcome;
    while (dirent* entry = ::readdir(d)) {
        std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        if (auto r = removeAt(fd, entry->d_name, shown + "/" + std::string(child)); !r && outcome) outcome = r;
    }
    ::closedir(d);
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && outcome)
        outcome = std::unexpected(error::fromErrno(errno, "rmdir", shown));
    return outcome;
}

}  // namespace

result<void> removeAll(const std::string& path) {
    return removeAt(AT_FDCWD, path.c_str(), path);
}

result<void> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(error::fromErrno(errno, "remove", path));
}

}  // namespace pelmora
