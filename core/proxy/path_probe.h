#pragma once
// Path probes: while the user looks at a phone on the tailnet, pings nudge the overlay
// node towards a direct path (`proxy::probePath`, `proxy::watchPath`). This header holds
// the values those operations share and the direct-path probe itself, which the
// accountless store uses as well; `routeLatch` is the latch of a proxy's route change.
//
// Thread-safety: `probeDirectPath` keeps no state; `routeLatch` may be tried and
// released from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

inline constexpr std::chrono::seconds pathProbeSpacing{12};
inline constexpr std::chrono::seconds pathProbeBound{9};
inline constexpr std::chrono::seconds pathWatchInterval{15};
inline constexpr std::chrono::seconds directPathInterval{1};
inline constexpr std::chrono::milliseconds pathPingBound{1500};

inline constexpr std::string_view directPath = "direct";
inline constexpr std::string_view relayPath = "derp";

// Held by the one route change of a proxy that is under way. It is only ever tried,
// never waited for, and a route change releases it after its last suspension, possibly
// on another thread than the one that took it, which a std::mutex does not allow.
class routeLatch {
public:
    bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

// One ping of the phone, bounded by its context.
using pingOperation = std::function<boost::asio::awaitable<result<tailnet::pingResult>>(context)>;

// Pings once per `interval` tick, each ping bounded by `pingBound`, until the context
// ends. "direct" as soon as a ping is answered from a direct endpoint; otherwise, when
// the context ends, "derp" if some ping was answered through a relay region, else
// empty. A failed ping, or one whose answer carries an error text, counts for nothing.
boost::asio::awaitable<std::string> probeDirectPath(context ctx, context::clock::duration interval,
                                                    pingOperation ping,
                                                    context::clock::duration pingBound = pathPingBound);

}  // namespace pelmora
