#pragma once
// The least a relay can cost on this machine: a thread that only moves bytes between two
// loopback TCP connections (epoll, no TLS, no event library), with a client sending
// small inputs at a steady rate that a peer echoes. Its CPU per input is what every
// relay of those inputs pays on this machine for waking up, receiving and sending;
// the core's own row reads against it.

#include <chrono>
#include <cstddef>

#include "core/base/error.h"

namespace pelmora::bench {

struct floorFigures {
    double relayCpuPercent = 0;  // of one core, over the run
    double roundTripP50us = 0;
};

// `rate` inputs a second of `bytes` each, for `duration`.
result<floorFigures> measureRelayFloor(unsigned rate, std::size_t bytes, std::chrono::seconds duration);

}  // namespace pelmora::bench
