/*
 * Takes the lock on a state directory, if need be by ending the core that holds it, and records
 * the new holder's id. The lock alone decides who owns the directory; the id in the file only
 * tells a waiting core whom to terminate, so it is written after the lock is won. One open handle
 * serves all attempts and then passes to the `instanceLock`, which unlocks and closes it; on a
 * failure it is closed here.
 */
#include "core/process/instance_lock.h"

#include <thread>

#include "core/base/text.h"
#include "core/base/fs.h"
#include "core/storage/atomic_file.h"

namespace pelmora {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto takeOverWait = 5s;
constexpr auto firstPause = 100ms;
constexpr auto attemptPause = 50ms;
constexpr auto terminateWait = 1500ms;
// The file holds a process id and a line feed, at most a dozen bytes; the rest of the
// bound is room for white space. A longer file holds no id.
constexpr std::size_t maxLockFileBytes = 64;

enum class takeOverOutcome { locked, stillHeld };

// Tries to take the lock from its holder until the deadline; see the header.
result<takeOverOutcome> takeOverInstanceLock(lockFileHandle file, const std::string& path,
                                             const std::string& processName) {
    const int self = currentPID();
    // Id 1 and our own id are never signalled: a file left behind may hold a number the system has
    // since given to this process.
    auto verified = [&](int pid) { return pid > 1 && pid != self && verifyCorePID(pid, processName); };
    auto attempt = [&]() -> result<bool> { return tryLockFile(file); };

    // The deadline is checked only between rounds: one begun at 4.9 s may still wait 1.5 s in
    // `terminatePID`, and longer after a forced kill.
    const auto deadline = clock::now() + takeOverWait;
    bool firstPauseTaken = false;
    while (clock::now() < deadline) {
        int holder = readLockPID(path);
        if (verified(holder)) {
            // An error in this attempt counts as not taken; the attempt at the end of the round
            // returns it if it persists.
            const bool taken = terminatePID(
                holder, [&] { auto r = attempt(); return r && *r; }, terminateWait);
            if (taken) return takeOverOutcome::locked;
        } else if (!firstPauseTaken) {
            // The holder may have just started and not written its id yet: look again
            // once, after a short pause, before settling into plain waiting.
            std::this_thread::sleep_for(firstPause);
            auto r = attempt();
            if (!r) return std::unexpected(r.error());
            if (*r) return takeOverOutcome::locked;
            // The id has appeared: go straight to the next round, which terminates that holder.
            if (verified(readLockPID(path))) continue;
            firstPauseTaken = true;
        }
        auto r = attempt();
        if (!r) return std::unexpected(r.error());
        if (*r) return takeOverOutcome::locked;
        std::this_thread::sleep_for(attemptPause);
    }
    // The lock may have come free during the last pause, after the loop's final attempt.
    auto last = attempt();
    if (!last) return std::unexpected(last.error());
    return *last ? takeOverOutcome::locked : takeOverOutcome::stillHeld;
}

}  // namespace

void instanceLock::release() {
    if (file_ == noLockFile) return;
    releaseLockFile(file_);
    closeLockFile(file_);
    // The system may reuse a closed descriptor's number, so forgetting it keeps the destructor
    // from closing an unrelated file.
    file_ = noLockFile;
}

result<std::unique_ptr<instanceLock>> acquireInstanceLockFor(const std::string& dir,
                                                            const std::string& processName) {
    if (auto made = makeDirs(dir, 0700); !made) return std::unexpected(made.error());
    const std::string path = joinPath(dir, lockFileName);
    auto file = openLockFile(path);
    if (!file) return std::unexpected(file.error());

    auto locked = tryLockFile(*file);
    if (!locked) {
        closeLockFile(*file);
        return std::unexpected(locked.error());
    }
    if (!*locked) {
        if (processName.empty()) {
            closeLockFile(*file);
            return std::unexpected(error("the state directory is in use by another copy of Pelmora"));
        }
        auto outcome = takeOverInstanceLock(*file, path, processName);
        if (!outcome) {
            closeLockFile(*file);
            return std::unexpected(outcome.error());
        }
        if (*outcome == takeOverOutcome::stillHeld) {
            closeLockFile(*file);
            return std::unexpected(
                error("state directory " + quotedText(dir) + " is still held by another process"));
        }
    }
    if (auto written = writeLockPID(*file, currentPID()); !written) {
        releaseLockFile(*file);
        closeLockFile(*file);
        return std::unexpected(written.error());
    }
    return std::make_unique<instanceLock>(*file, path);
}

int readLockPID(const std::string& path) {
    auto content = readFileAll(path, maxLockFileBytes);
    if (!content) return 0;
    const std::string text(trimSpace(std::string_view(reinterpret_cast<const char*>(content->data()), content->size())));
    // Eighteen digits stay below 10^18, so the sum below cannot overflow a long long.
    if (text.empty() || text.size() > 18) return 0;
    long long value = 0;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') ++i;
    if (i == text.size()) return 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') value = -value;
    // Checked before the cast, so 2147483648 gives 0 instead of wrapping; -5 gives 0 too, since
    // `kill` takes a negative id as a process group.
    if (value <= 0 || value > 0x7fffffff) return 0;
    return static_cast<int>(value);
}

}  // namespace pelmora
