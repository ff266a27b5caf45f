#pragma once
// The overlay node of Linux: the system's own Tailscale daemon, reached over its local
// API socket. Pelmora never configures, starts, logs out or stops the daemon: it serves
// other programs of the computer. Start always succeeds; a daemon that is absent, not
// yet started, restarting, stopped or refusing us shows in each status as a message the
// tailnet task turns into the "error" state, so the state follows the daemon as soon as
// it answers. A status in "NeedsLogin" without a login address asks the daemon once to
// start an interactive login (the address then comes with a later status); when the
// daemon denies that, the status carries a message saying how to get the right.
//
// Thread-safety: every operation may be called from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora::tailnet {

struct systemTailnetNodeSettings {
    std::string socketPath;  // empty: the usual places
    // A sign-in the daemon refused is asked for again after this long, so a right
    // granted meanwhile takes effect.
    context::clock::duration loginRetry = std::chrono::seconds(30);
};

std::shared_ptr<overlayNode> newSystemTailnetNode(systemTailnetNodeSettings settings);

// A ping has this long; at the bound its connection is closed, which ends it.
inline constexpr auto systemPingBound = std::chrono::milliseconds(1500);
// Bound of every other request when the caller's context has none earlier.
inline constexpr auto systemRequestBound = std::chrono::seconds(10);
// The largest status answer read.
inline constexpr std::size_t systemStatusLimit = 8 * 1024 * 1024;

inline constexpr const char* tailscaleStoppedMessage =
    "Tailscale is turned off on this computer: turn it on in Tailscale or with \"sudo tailscale up\"";
inline constexpr const char* tailscaleLoginDeniedMessage =
    "Tailscale needs a sign-in that this user may not start: allow it once with "
    "\"sudo tailscale set --operator=$USER\", or sign in with \"sudo tailscale up\"";
inline constexpr const char* unreadableStatusMessage = "the Tailscale daemon's status cannot be read: ";

struct daemonStatus {
    nodeStatus status;
    // Whether the daemon has a TUN device; none when it did not say.
    std::optional<bool> TUN;
};

// The daemon's status answer as the tailnet task reads it. Missing members are absent
// (older daemons lack some); a member of the wrong type, an address that does not
// parse, or no backend state is an error.
result<daemonStatus> parseDaemonStatus(std::string_view body);

}  // namespace pelmora::tailnet
