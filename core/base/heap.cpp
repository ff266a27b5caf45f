#include "core/base/heap.h"

#include <malloc.h>

namespace pelmora {

namespace {
// Blocks up to this size come from the heap, never from their own mapping.
constexpr int mapThreshold = 4 << 20;
// Free memory at the top of a heap beyond this is given back.
constexpr int trimThreshold = 64 << 20;
}  // namespace

void keepFreedMemory() {
    // Either may fail only with an out-of-range value; the defaults then stay.
    (void)mallopt(M_MMAP_THRESHOLD, mapThreshold);
    (void)mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

}  // namespace pelmora
