#pragma once
// The HTTPS client of the release site: GET over TLS with the peer's certificate chain
// and host name checked against a trust store (the system's, or a PEM bundle handed in),
// redirects followed only through the redirect guard, and one time limit for the whole
// request including its body. The response's body is read part by part.
//
// Thread-safety: a client may serve requests from any thread at once. A response belongs
// to the coroutine that got it, which must run on a strand (its reads are bounded by the
// request's context with `untilDone`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.h"
#include "core/base/error.h"

namespace pelmora {

inline constexpr std::string_view unexpectedRedirect = "unexpected release redirect";

// An https address split into its parts. `port` is the text after the host's colon,
// empty when there is none.
struct httpsAddress {
    std::string scheme;
    std::string host;
    std::string port;
    std::string target;  // path and query, at least "/"
};

// The parts of an absolute address; none when it has no scheme or host.
std::optional<httpsAddress> parseAddress(std::string_view url);
// A redirect's "Location" resolved against the address that answered it.
std::optional<httpsAddress> resolveLocation(const httpsAddress& from, std::string_view location);

// Whether a redirect to `to` may be followed after `requestsSoFar` requests of its chain.
bool redirectAllowed(const httpsAddress& to, std::size_t requestsSoFar,
                     const std::vector<std::string>& allowedHosts);

// Where a connection to host:port goes. Production resolves the name; tests point
// their own host names at a loopback server.
using dialHook =
    std::function<result<boost::asio::ip::tcp::endpoint>(const std::string& host, unsigned short port)>;

struct releaseClientConfig {
    std::string trustPem;  // empty: the system's trust store
    std::vector<std::string> allowedHosts;
    std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
    std::string userAgent;
    dialHook dial;  // null: the system resolver
};

class releaseResponse {
public:
    virtual ~releaseResponse() = default;
    virtual unsigned status() const = 0;
    // The announced body length; none when the body is chunked or ends with the
    // connection.
    virtual std::optional<std::uint64_t> contentLength() const = 0;
    // Fills `into` with the next body bytes; 0 at the end of the body.
    virtual boost::asio::awaitable<result<std::size_t>> read(std::span<char> into) = 0;
};

class releaseClient {
public:
    virtual ~releaseClient() = default;
    // GET `url`, following allowed redirects, up to the response header of the final
    // answer; its body is read through the response.
    virtual boost::asio::awaitable<result<std::unique_ptr<releaseResponse>>> get(context ctx,
                                                                                 std::string url) = 0;
};

// Fails when an injected trust store (`trustPem`) cannot be loaded; the system's is read
// for each request, and a failure to load it fails that request.
result<std::shared_ptr<releaseClient>> newReleaseClient(releaseClientConfig config);

}  // namespace pelmora
