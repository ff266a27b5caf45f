#pragma once
// Small file utilities shared by the storage tests; their temporary directory is the one
// all test suites share.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fs.h"
#include "core/storage/atomic_file.h"
#include "tests/support/child_process.h"

namespace pelmora::testing {

// Large enough for every file these tests write.
inline constexpr std::size_t maxTestFileBytes = 64 << 20;

inline std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string textOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

inline std::string readText(const std::string& path) {
    auto content = readFileAll(path, maxTestFileBytes);
    return content ? textOf(*content) : std::string();
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in `dir` that begin with `prefix`.
std::vector<std::string> namesWithPrefix(const std::string& dir, std::string_view prefix);

// Runs `read` on a thread of its own. One that has not returned within 10 s waits on the
// FIFO at `fifo`: the test fails, and a writer that opens and closes the FIFO ends the
// wait, so that the test does not hang.
void runWithoutWaitingOn(const std::string& fifo, const std::function<void()>& read);

}  // namespace pelmora::testing
