#include "core/base/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace pelmora {

namespace {
// Blocks up to this size come from the heap, never from their own mapping.
constexpr int mapThreshold = 4 << 20;
// The top of each heap keeps up to this much freed memory, about two websockets'
// buffers: past it glibc gives the rest back as it frees, down to the same amount.
// malloc_trim never reaches the top of a thread's arena, so this is what bounds it.
constexpr int topKept = 4 << 20;
// Threads beyond this share arenas, so that the tops kept are bounded for the process,
// however many processors (and so loops) it has.
constexpr int arenaLimit = 8;

// The resident set from /proc/self/statm (its second field, in pages); 0 if unreadable.
std::size_t residentBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* end = nullptr;
    (void)std::strtoull(buf, &end, 10);
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What every arena has handed out, blocks of their own mapping included.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::chrono::nanoseconds processCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::size_t beyond(std::size_t resident, std::size_t inUse) { return resident > inUse ? resident - inUse : 0; }

}  // namespace

void keepFreedMemory() {
    // Each may fail only with an out-of-range value; the default then stays.
    (void)mallopt(M_MMAP_THRESHOLD, mapThreshold);
    (void)mallopt(M_TRIM_THRESHOLD, topKept);
    (void)mallopt(M_TOP_PAD, topKept);
    (void)mallopt(M_ARENA_MAX, arenaLimit);
}

heapPolicy::heapPolicy(heapBounds bounds, const heapSample& first)
    : bounds_(bounds), floor_(beyond(first.resident, first.inUse)) {}

std::size_t heapPolicy::kept(const heapSample& s) const { return beyond(beyond(s.resident, s.inUse), floor_); }

bool heapPolicy::worthAsking(std::size_t resident) const {
    return beyond(resident, floor_) > std::min(bounds_.busy, bounds_.quiet);
}

bool heapPolicy::shouldTrim(const heapSample& s) {
    quietRun_ = s.quiet ? quietRun_ + 1 : 0;
    const std::size_t k = kept(s);
    if (k > bounds_.busy) return true;
    return quietRun_ >= bounds_.quietChecks && k > bounds_.quiet;
}

void heapPolicy::trimmed(const heapSample& after) {
    floor_ = beyond(after.resident, after.inUse);
    quietRun_ = 0;
}

heapSample sampleHeap() {
    heapSample s;
    s.resident = residentBytes();
    s.inUse = heapInUse();
    return s;
}

heapTrimmer::heapTrimmer() : heapTrimmer(options{}) {}

heapTrimmer::heapTrimmer(options o)
    : options_(o),
      policy_(o.bounds, sampleHeap()),
      lastCpu_(processCpu()),
      lastLook_(std::chrono::steady_clock::now()),
      thread_([this] { run(); }) {}

heapTrimmer::~heapTrimmer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool heapTrimmer::check() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const auto cpu = processCpu();
    const auto wall = std::chrono::duration<double>(now - lastLook_).count();
    heapSample s;
    s.resident = residentBytes();
    s.quiet = wall > 0 && std::chrono::duration<double>(cpu - lastCpu_).count() < wall * options_.quietShare;
    lastCpu_ = cpu;
    lastLook_ = now;
    // Asking the heap walks every arena's free lists under its lock: only when the
    // answer could matter.
    if (policy_.worthAsking(s.resident)) s.inUse = heapInUse();
    if (!policy_.shouldTrim(s)) return false;
    (void)malloc_trim(0);
    policy_.trimmed(sampleHeap());
    // The trim's own processor time is no sign of load.
    lastCpu_ = processCpu();
    return true;
}

void heapTrimmer::run() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, options_.interval, [&] { return stopping_; })) {
        lock.unlock();
        (void)check();
        lock.lock();
    }
}

}  // namespace pelmora
