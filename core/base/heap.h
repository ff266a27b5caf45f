#pragma once
// How the process's allocator treats the large buffers of its connections.
//
// Each relayed websocket takes large buffers (the relay's, the TLS read buffer, the
// pipeline's) and gives them back when it ends. By default glibc maps such blocks afresh
// or hands freed memory at the top of the heap back to the system, so the next
// connection faults every page in again and the kernel clears it, a visible share of
// the cost of opening a websocket. Freed memory is kept for reuse instead, up to a
// bound.

namespace pelmora {

// Called once at start, before threads that allocate are started.
void keepFreedMemory();

}  // namespace pelmora
