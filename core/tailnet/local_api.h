#pragma once
// HTTP/1.1 exchanges with the system's Tailscale daemon over its local API socket. Each
// exchange has a connection of its own, closed when the exchange ends or when its
// context does (the daemon never times out a ping, so the close is what ends one).
// Answers may come with a length or chunked; bodies are bounded by the request.
//
// Thread-safety: the calls run on the caller's executor, which must be a strand (or a
// one-thread context), as for every bounded operation: the close at the end of the
// context is posted there.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/base/context.h"
#include "core/base/error.h"

namespace pelmora::tailnet {

// The only Host the daemon accepts (with a port it refuses the request).
inline constexpr std::string_view localApiHost = "local-tailscaled.sock";

// The places the daemon's socket usually is, in the order they are tried.
const std::vector<std::string>& usualTailscaledSockets();
// `configured` when it is set; otherwise the first usual place that holds a socket, or
// the first usual place when none does.
std::string findTailscaledSocket(const std::string& configured);

struct localApiRequest {
    std::string method = "GET";
    std::string target;  // "/localapi/v0/..." with its query
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t bodyLimit = 64 * 1024;
};

struct localApiReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A reply and, for an answer 101 to an upgrade, the connection that is now a byte pipe
// with the bytes that came right after the header.
struct localApiUpgrade {
    localApiReply reply;
    std::optional<boost::asio::local::stream_protocol::socket> stream;
    std::string early;
};

// Failures to connect carry errorKind::unavailable and a message that says what the
// user can do; a body over the bound carries errorKind::tooLarge; the end of `ctx`
// gives its error.
boost::asio::awaitable<result<localApiReply>> localApiCall(context ctx, std::string socketPath,
                                                           localApiRequest request);
boost::asio::awaitable<result<localApiUpgrade>> localApiUpgradeCall(context ctx, std::string socketPath,
                                                                    localApiRequest request);

// The message for a failed connect to the socket at `path`.
std::string daemonConnectMessage(int err, const std::string& path);

inline constexpr const char* tailscaleNotRunningMessage = "Tailscale is not running on this computer";

}  // namespace pelmora::tailnet
