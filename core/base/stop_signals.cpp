/*
 * Lets a thread wait for SIGINT and SIGTERM: blockStopSignals blocks them and returns the set that
 * waitForStop then takes them from.
 */
#include "core/base/stop_signals.h"

#include <pthread.h>

#include <cerrno>

namespace pelmora {

sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads started later inherit this mask; one started earlier could still receive the signal
    // and end the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signals;
}

void waitForStop(const sigset_t& signals, std::chrono::seconds limit) {
    if (limit.count() <= 0) {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        return;
    }
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - clock::now());
        if (left.count() <= 0) return;
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        // A handler for another signal gives EINTR, and the loop then waits only for the time
        // left.
        if (sigtimedwait(&signals, nullptr, &wait) >= 0 || errno != EINTR) return;
    }
}

}  // namespace pelmora
