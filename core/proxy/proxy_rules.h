#pragma once
// The rules a per-phone proxy applies to what passes through it: the host and origin
// checks of its front, its auth path and cookie, the rewrite of requests on their way to
// the phone and of the phone's response headers on their way to the shell's frame.
// Pure functions over texts and header fields; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "core/phonelink/target_url.h"

namespace pelmora {

inline constexpr std::string_view proxyAuthPath = "/_pm_auth";
inline constexpr std::string_view proxyWebsocketPath = "/ws";

// "127.0.0.1:%d", "http://127.0.0.1:%d" and "pm_proxy_%d" for a proxy's port.
std::string proxyHostValue(std::uint16_t port);
std::string proxyOrigin(std::uint16_t port);
std::string proxyCookieName(std::uint16_t port);

// The Host header, spaces trimmed, equals "127.0.0.1:port" ignoring case.
bool proxyHostAllowed(std::string_view host, std::uint16_t port);

// GET and HEAD may come without an Origin or with the proxy's own origin or the shell's;
// every other method must carry the proxy's own origin. Cases are ignored; an empty
// Origin counts as none.
bool allowedProxyOrigin(std::string_view method, std::string_view origin, std::string_view ownOrigin,
                        std::string_view shellOrigin);

// The value of the cookie `name` in one Cookie header, if it is there.
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);
// Whether any Cookie header of `fields` carries `name` with exactly `secret` (compared
// in constant time).
bool hasProxyCookie(const boost::beast::http::fields& fields, std::string_view name, std::string_view secret);
// The Set-Cookie value: session cookie, path "/", HttpOnly, SameSite Strict.
std::string proxyCookie(std::string_view name, std::string_view secret);

// Replaces every frame-ancestors directive of `policy` by one naming `origin`, or adds
// one when there is none; an empty policy or origin is returned unchanged.
std::string rewriteFrameAncestors(std::string_view policy, std::string_view origin);

// The request as the phone gets it: Host is the target, an Origin becomes the phone's own
// https origin, hop-by-hop and forwarding headers are gone, and an upgrade keeps its
// Connection and Upgrade. Transfer-Encoding is left for the caller's framing.
void rewriteRequestHeaders(boost::beast::http::fields& fields, const targetURL& target,
                           std::string_view upgradeType);

// Hop-by-hop headers of a response, except the upgrade's own when `upgrade`; the
// framing (Content-Length, Transfer-Encoding) is left for the caller.
void removeResponseHopHeaders(boost::beast::http::fields& fields, bool upgrade);

// The headers every response from the phone leaves the proxy with.
void secureResponseHeaders(boost::beast::http::fields& fields, std::string_view shellOrigin);

}  // namespace pelmora
