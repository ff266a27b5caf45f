#pragma once
// The screen-stream benchmark's client: a websocket to a simulated phone's "/ws", over
// one path of relay_runs.h (TLS straight to the phone, or plain HTTP through the core's
// proxy), driven the way the phone page's user drives it: input events at a steady rate
// that the phone answers at once, while the phone streams its screen.
//
// Each run owns an io_context on the calling thread: sending and reading are two
// coroutines of one thread, so the timing of the events is not the reader's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bench/relay_runs.h"
#include "core/base/error.h"

namespace pelmora::bench {

struct screenSettings {
    std::chrono::seconds duration{30};
    // The phone's side: "/ws?screen=1&fps=..&size=..&key=..&keyevery=..", or a plain echo
    // ("/ws") when `fps` is 0.
    unsigned fps = 60;
    std::size_t frameBytes = 64 << 10;
    std::size_t keyFrameBytes = 400 << 10;
    unsigned keyEveryMs = 2000;
    // The user's side: `inputRate` events a second of `inputBytes` each; none when 0.
    unsigned inputRate = 120;
    std::size_t inputBytes = 200;
};

struct screenResult {
    // Input round trips, microseconds, and how many were sent and answered.
    std::vector<double> roundTrips;
    std::size_t inputsSent = 0;
    // Frames: how many, how many were key frames, and the delay of each from the phone's
    // send to its arrival here (one clock: both ends run on this machine), microseconds.
    std::size_t frames = 0;
    std::size_t keyFrames = 0;
    std::vector<double> frameDelays;
    std::uint64_t bytes = 0;
};

// Opens the websocket, runs for `s.duration`, closes. `mark`, when given, is called
// with `opened` once the websocket is open and with `closing` just before it closes,
// so a caller can read counters over exactly the time it ran.
enum class runMark { opened, closing };
result<screenResult> runScreen(const relayPath& path, const screenSettings& s,
                               const std::function<void(runMark)>& mark = {});

}  // namespace pelmora::bench
