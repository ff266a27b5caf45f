#pragma once
// The instance lock: only one core works on a state directory at a time. The lock is a
// non-blocking exclusive lock on one byte of "core.lock", placed after the holder's
// process id so that others can read the id while the lock is held. A core that finds
// the lock held by an older core (a process whose executable has the core's name)
// terminates it and takes over; any other holder is waited for, at most 5 seconds.
//
// The lock is exclusive across processes and dropped by the system when the holder
// ends. `acquireInstanceLockFor` blocks its caller for at most the take-over's 5 s plus
// one termination; run it before the I/O pool starts. An instanceLock is owned by one
// thread at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"

namespace pelmora {

// An open file of the platform (a descriptor on Linux).
using lockFileHandle = int;
inline constexpr lockFileHandle noLockFile = -1;

inline constexpr const char* lockFileName = "core.lock";

class instanceLock {
public:
    instanceLock(lockFileHandle file, std::string path) : file_(file), path_(std::move(path)) {}
    ~instanceLock() { release(); }
    instanceLock(const instanceLock&) = delete;
    instanceLock& operator=(const instanceLock&) = delete;

    // Unlocks and closes the file; afterwards, and on a released lock, it does nothing.
    // The file and its last holder's id stay on disk.
    void release();

    const std::string& path() const { return path_; }

private:
    lockFileHandle file_;
    std::string path_;
};

// Creates `dir` (mode 0700) if needed and takes its lock, taking it over from an older
// core named `processName`. An empty name means no take-over: a held lock fails at once.
result<std::unique_ptr<instanceLock>> acquireInstanceLockFor(const std::string& dir,
                                                            const std::string& processName);

// The platform's part, exposed for the take-over and its tests.

// Opens (creating with mode 0600) the lock file for reading and writing.
result<lockFileHandle> openLockFile(const std::string& path);
void closeLockFile(lockFileHandle file);
// One attempt: true when locked now, false when another handle holds the byte.
result<bool> tryLockFile(lockFileHandle file);
void releaseLockFile(lockFileHandle file);
// Truncates the file and writes "%d\n" from its start, flushed to the disk.
result<void> writeLockPID(lockFileHandle file, int pid);
// The id in the file, or 0 when it cannot be read, is not a number or is not positive.
int readLockPID(const std::string& path);
int currentPID();
// Whether `pid` is another running process whose executable is named `processName`
// (ignoring letter case, also with ".exe").
bool verifyCorePID(int pid, const std::string& processName);
// Asks `pid` to end and waits for it at most `wait`; the answer is `followUp()` when
// given, else whether the process could be signalled.
bool terminatePID(int pid, const std::function<bool()>& followUp, std::chrono::milliseconds wait);

}  // namespace pelmora
