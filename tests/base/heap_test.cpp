#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace
}  // namespace pelmora
