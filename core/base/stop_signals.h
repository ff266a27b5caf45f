#pragma once
// A program's stop signals, SIGINT and SIGTERM. `blockStopSignals` is called first
// thing in main: every thread started afterwards inherits the mask, so a signal that
// arrives during start-up waits for `waitForStop` instead of killing the process half
// way. It also ignores SIGPIPE: a peer that went away costs a failed write, not the
// process.
//
// Thread-safety: `blockStopSignals` before any thread is started; `waitForStop` from
// one thread.

#include <signal.h>

#include <chrono>

namespace pelmora {

sigset_t blockStopSignals();

// Returns once a stop signal arrived, or after `limit` when it is positive. A debugger
// or tracer attaching does not end the wait.
void waitForStop(const sigset_t& signals, std::chrono::seconds limit = std::chrono::seconds(0));

}  // namespace pelmora
