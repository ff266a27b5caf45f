#pragma once
// How the process's allocator treats the large buffers of its connections, and the
// bound on what it keeps of them.
//
// Each relayed websocket takes large buffers (the relay's, the TLS read buffer, the
// pipeline's) and gives them back when it ends. By default glibc maps such blocks afresh
// or hands freed memory at the top of the heap back to the system, so the next
// connection faults every page in again and the kernel clears it, a visible share of
// the cost of opening a websocket. Freed memory is kept for reuse instead
// (`keepFreedMemory`).
//
// What is kept must stay bounded whatever the load was: glibc keeps freed memory in the
// arena of the thread that freed it, in the middle of its heaps as well as at their top,
// so a burst (hundreds of held request bodies, thousands of websockets) would otherwise
// leave the process at its peak size for good. Two bounds hold it:
//   - the top of each heap keeps a few MiB, and the arenas are limited in number
//     (`keepFreedMemory`), since malloc_trim never reaches the top of a thread's arena;
//   - the rest, free blocks inside the heaps, is watched by a `heapTrimmer` on a thread
//     of its own: when the resident memory beyond what the heap has handed out passes
//     a bound, it gives the free pages of every arena back (malloc_trim), past `busy`
//     at any time, past the much smaller `quiet` once the process has used almost no
//     processor time for a few checks in a row.
// Steady traffic keeps its buffers for reuse; after a burst the process returns to
// about its idle size plus what is in use, and the pages that blocks in use share.
//
// Thread-safety: `keepFreedMemory` runs once at start, before threads that allocate;
// `heapPolicy` is a plain value for one thread; a `heapTrimmer`'s `check` may be called
// from any thread, and it is destroyed by one that is not its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace pelmora {

// Called once at start, before threads that allocate are started.
void keepFreedMemory();

// One look at the process's memory.
struct heapSample {
    std::size_t resident = 0;  // bytes of the process in memory
    std::size_t inUse = 0;     // bytes the heap has handed out and not had back
    bool quiet = false;        // almost no processor time since the previous look
};

struct heapBounds {
    // Free memory kept for reuse while the process is busy.
    std::size_t busy = std::size_t(32) << 20;
    // Free memory kept once it has been quiet for `quietChecks` looks in a row.
    std::size_t quiet = std::size_t(2) << 20;
    int quietChecks = 2;
};

// When to trim. What the process keeps is its resident memory less what is in use and
// less a floor: what the last trim could not give back (the program, libraries,
// stacks, pages shared by blocks in use). The floor starts as that of the first look.
class heapPolicy {
public:
    heapPolicy(heapBounds bounds, const heapSample& first);

    std::size_t kept(const heapSample& s) const;
    // Whether a look at `resident` alone could lead to a trim; when not, the heap need
    // not be asked what it has in use.
    bool worthAsking(std::size_t resident) const;
    // Counts the look towards the quiet run; true when the process should trim now.
    bool shouldTrim(const heapSample& s);
    // After a trim: what remains beyond what is in use becomes the floor.
    void trimmed(const heapSample& after);

private:
    heapBounds bounds_;
    std::size_t floor_;
    int quietRun_ = 0;
};

// The process's heap as a `heapPolicy` sees it, at this moment; `quiet` is left false.
heapSample sampleHeap();

// A thread of its own that looks at the heap every `interval` and trims it when its
// policy says so.
class heapTrimmer {
public:
    struct options {
        heapBounds bounds;
        std::chrono::milliseconds interval{1000};
        // Processor time below this share of an interval counts as quiet.
        double quietShare = 0.02;
    };

    // Starts the thread.
    heapTrimmer();
    explicit heapTrimmer(options o);
    // Stops the thread and waits for it.
    ~heapTrimmer();
    heapTrimmer(const heapTrimmer&) = delete;
    heapTrimmer& operator=(const heapTrimmer&) = delete;

    // One look now, on the calling thread, as the thread makes every interval; true
    // when it trimmed.
    bool check();

private:
    void run();

    const options options_;

    std::mutex mu_;
    // Guarded by mu_:
    heapPolicy policy_;
    std::chrono::nanoseconds lastCpu_;
    std::chrono::steady_clock::time_point lastLook_;
    bool stopping_ = false;
    std::condition_variable wake_;

    std::thread thread_;
};

}  // namespace pelmora
