#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/heap.h"

namespace pelmora {
namespace {

TEST(keepFreedMemory, aConnectionsBuffersComeFromTheHeapAndStayThereWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
    keepFreedMemory();
    constexpr std::size_t size = 1 << 20;
    const auto before = mallinfo2();
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    // By default a block this large gets a mapping of its own, unmapped when freed.
    EXPECT_EQ(mallinfo2().hblks, before.hblks);
    std::free(block);
    EXPECT_GE(mallinfo2().fordblks, size);
}

constexpr std::size_t MiB = std::size_t(1) << 20;

// malloc_trim never reaches the top of a thread's arena: what a burst frees there is
// given back as it is freed, but for a few MiB.
TEST(keepFreedMemory, theTopOfAThreadsHeapKeepsOnlyAFewMiBOfWhatABurstFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
    keepFreedMemory();
    std::size_t burst = 0;
    std::size_t after = 0;
    std::thread([&] {
        // Made room for first: nothing else may land between the blocks and the top.
        std::vector<void*> blocks;
        blocks.reserve(48);
        for (int i = 0; i < 48; ++i) {
            void* block = std::malloc(MiB);
            std::memset(block, 1, MiB);
            blocks.push_back(block);
        }
        burst = sampleHeap().resident;
        // Newest first: each block joins the top of the heap as it goes.
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
        after = sampleHeap().resident;
    }).join();
    EXPECT_LT(after + 40 * MiB, burst);
}

TEST(heapPolicy, trimsWhatIsKeptPastTheBusyBoundOrPastTheQuietBoundOnceQuiet) {
    struct look {
        std::size_t residentMiB;
        std::size_t inUseMiB;
        bool quiet;
        bool trims;
    };
    struct {
        const char* name;
        std::vector<look> looks;
    } cases[] = {
        // The first look of each case set the floor at 10 MiB beyond what is in use.
        {"what is in use is never counted as kept", {{312, 302, false, false}, {312, 302, true, false}, {312, 302, true, false}}},
        {"busy, within the busy bound", {{42, 2, false, false}}},
        {"busy, past the busy bound", {{45, 2, false, true}}},
        {"a burst that ended while still busy", {{312, 302, false, false}, {312, 3, false, true}}},
        {"quiet once is not yet quiet enough", {{17, 2, true, false}}},
        {"quiet twice, past the quiet bound", {{17, 2, true, false}, {17, 2, true, true}}},
        {"quiet twice, within the quiet bound", {{13, 2, true, false}, {13, 2, true, false}}},
        {"a busy look breaks the quiet run", {{17, 2, true, false}, {17, 2, false, false}, {17, 2, true, false}}},
    };
    const heapBounds bounds{.busy = 32 * MiB, .quiet = 2 * MiB, .quietChecks = 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heapPolicy policy(bounds, {.resident = 12 * MiB, .inUse = 2 * MiB, .quiet = false});
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& l = c.looks[i];
            EXPECT_EQ(policy.shouldTrim({.resident = l.residentMiB * MiB, .inUse = l.inUseMiB * MiB, .quiet = l.quiet}),
                      l.trims);
        }
    }
}

TEST(heapPolicy, whatATrimCouldNotGiveBackBecomesTheFloor) {
    const heapBounds bounds{.busy = 32 * MiB, .quiet = 2 * MiB, .quietChecks = 1};
    heapPolicy policy(bounds, {.resident = 12 * MiB, .inUse = 2 * MiB, .quiet = false});
    EXPECT_EQ(policy.kept({.resident = 20 * MiB, .inUse = 2 * MiB, .quiet = true}), 8 * MiB);
    EXPECT_TRUE(policy.shouldTrim({.resident = 20 * MiB, .inUse = 2 * MiB, .quiet = true}));
    policy.trimmed({.resident = 18 * MiB, .inUse = 2 * MiB, .quiet = false});
    EXPECT_EQ(policy.kept({.resident = 19 * MiB, .inUse = 2 * MiB, .quiet = true}), 1 * MiB);
    EXPECT_FALSE(policy.shouldTrim({.resident = 19 * MiB, .inUse = 2 * MiB, .quiet = true}))
        << "a trim that cannot give more back is not tried again and again";
    EXPECT_FALSE(policy.worthAsking(18 * MiB)) << "nothing but the floor and the quiet bound";
    EXPECT_TRUE(policy.worthAsking(19 * MiB));
}

// Blocks of a connection's size with every other one freed: holes in the middle of the
// heap that glibc never gives back by itself, however large they add up to.
struct heapHoles {
    static constexpr std::size_t blockSize = 256 << 10;
    std::vector<void*> held;

    explicit heapHoles(std::size_t holes) {
        std::vector<void*> freed;
        for (std::size_t i = 0; i < 2 * holes; ++i) {
            void* block = std::malloc(blockSize);
            std::memset(block, 1, blockSize);
            (i % 2 ? held : freed).push_back(block);
        }
        for (void* block : freed) std::free(block);
    }
    ~heapHoles() {
        for (void* block : held) std::free(block);
    }
};

// A trimmer that looks only when asked, never counts the process as quiet, and trims
// past `bound`.
heapTrimmer::options checkedByHand(std::size_t bound) {
    return {.bounds = {.busy = bound, .quiet = bound, .quietChecks = 1},
            .interval = std::chrono::hours(1),
            .quietShare = 0};
}

TEST(heapTrimmer, givesTheFreePagesBackOnceMoreThanTheBoundIsKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
    keepFreedMemory();
    heapTrimmer trimmer(checkedByHand(16 * MiB));
    const auto start = sampleHeap();
    const heapHoles holes(128);  // 32 MiB free between blocks in use
    const auto kept = sampleHeap();
    ASSERT_GT(kept.resident, start.resident + 56 * MiB) << "the freed holes stay resident until trimmed";
    EXPECT_TRUE(trimmer.check());
    EXPECT_LT(sampleHeap().resident + 24 * MiB, kept.resident);
}

TEST(heapTrimmer, keepsWhatIsFreedForReuseWhileItStaysWithinTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
    keepFreedMemory();
    heapTrimmer trimmer(checkedByHand(64 * MiB));
    const heapHoles holes(32);  // 8 MiB free between blocks in use
    const auto kept = sampleHeap();
    EXPECT_FALSE(trimmer.check());
    EXPECT_GT(sampleHeap().resident + 2 * MiB, kept.resident);
}

}  // namespace
}  // namespace pelmora
