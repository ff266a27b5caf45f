/*
 * Takes each request through a fixed order of checks before a handler sees it: host, security
 * headers, path decoding and cleaning, then the route table. A path in the table passes through
 * the guard, which checks origin, key and method in that order and then runs the route's handler;
 * any other path goes to the page files. Configuration and table are built once and shared
 * read-only by all requests. Handlers get the configuration by reference and pick from it what
 * they need.
 */
#include "core/server/shell_server.h"

#include <array>

#include "core/base/text.h"
#include "core/server/events.h"
#include "core/hub/hub.h"
#include "core/server/licenses.h"
#include "core/server/shell_routes.h"
#include "core/base/url_path.h"

namespace pelmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using status = httpExchange::status;

namespace {

constexpr std::string_view contentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self'; "
    "script-src 'self'; connect-src 'self'; frame-src http://127.0.0.1:*; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

enum class methodRule {
    any,
    post,
    getOrPost,
    none,  // every request is answered with the wrong-method text
};

// Browsers' EventSource cannot set request headers, so a route read that way has to accept the key
// in the query too.
enum class keyPlace { header, headerOrQuery };

// One row of the table. The path is compared whole, not as a prefix, and `wrongMethod` stays empty
// for routes that take any method, since it is never sent for them.
struct route {
    std::string_view path;
    keyPlace key;
    methodRule methods;
    std::string_view wrongMethod;
    using handlerFn = std::function<asio::awaitable<void>(const shellConfig&, httpExchange&)>;
    handlerFn handler;
};

// A route whose handler its own subsystem hands in through `subsystemRoutes`. Without
// one, a route with an `absent` text answers 405 with it (the core runs without that
// subsystem); any other, not built yet, gets the placeholder.
route::handlerFn bySubsystem(std::string_view path, std::string_view absent = {}) {
    // The lookup happens on each request, in the configuration passed in. The closure keeps only
    // views of `path` and `absent`, so both must outlive the table; the string literals used below
    // do.
    return [path, absent](const shellConfig& c, httpExchange& e) -> asio::awaitable<void> {
        if (auto it = c.subsystemRoutes.find(std::string(path)); it != c.subsystemRoutes.end())
            return it->second(e);
        // For the invite route this gives one answer in two cases: a GET is refused by the guard
        // with "not supported", and a POST without the subsystem gets the same text here.
        if (!absent.empty()) return e.replyText(status::method_not_allowed, absent);
        return serveNotImplementedYet(e);
    };
}

std::vector<route> routeTable() {
    constexpr auto post = methodRule::post;
    constexpr auto any = methodRule::any;
    constexpr auto header = keyPlace::header;
    constexpr std::string_view postOnly = "post only";
    constexpr std::string_view notSupported = "not supported";
    return {
        {"/api/updates/check", header, post, postOnly, bySubsystem("/api/updates/check")},
        {"/api/updates/download", header, post, postOnly, bySubsystem("/api/updates/download")},
        {"/api/updates/verify", header, post, postOnly, bySubsystem("/api/updates/verify")},
        {"/api/state", header, any, {},
         [](const shellConfig& c, httpExchange& e) { return serveState(*c.h, e); }},
        {"/api/devices/refresh", header, post, postOnly,
         [](const shellConfig& c, httpExchange& e) { return serveDevicesRefresh(*c.h, c.refreshBound, e); }},
        {"/api/device", header, any, {},
         [](const shellConfig& c, httpExchange& e) {
             // Without a device function the route still answers 200, describing a
             // default-constructed Device.
             return serveDevice(c.device ? c.device() : Device{}, e);
         }},
        {"/api/events", keyPlace::headerOrQuery, any, {},
         [](const shellConfig& c, httpExchange& e) { return serveEvents(*c.h, e, c.keepAlive); }},
        {"/api/lan/discover", header, post, postOnly, bySubsystem("/api/lan/discover")},
        {"/api/lan/discovered", header, methodRule::none, notSupported, bySubsystem("/api/lan/discovered")},
        {"/api/lan/verify", header, post, postOnly, bySubsystem("/api/lan/verify")},
        {"/api/lan/pair", header, post, postOnly, bySubsystem("/api/lan/pair")},
        {"/api/duvurad/invite", header, post, notSupported, bySubsystem("/api/duvurad/invite", notSupported)},
        {"/api/connect", header, post, postOnly, bySubsystem("/api/connect")},
        {"/api/route", header, post, postOnly, bySubsystem("/api/route")},
        {"/api/token", header, methodRule::getOrPost, "method not allowed", bySubsystem("/api/token")},
        {"/api/pin", header, any, {}, bySubsystem("/api/pin")},
        {"/api/pins", header, any, {}, bySubsystem("/api/pins")},
        {"/api/pin/reset", header, post, postOnly, bySubsystem("/api/pin/reset")},
        {"/api/licenses", header, any, {},
         [](const shellConfig& c, httpExchange& e) { return serveLicenses(c.licensesDir, e); }},
        {"/api/restart", header, post, postOnly,
         [](const shellConfig& c, httpExchange& e) { return serveRestart(c.restart, e); }},
        {"/api/logout", header, post, postOnly,
         [](const shellConfig& c, httpExchange& e) {
             return serveLogout(c.localControl, c.restart, e);
         }},
    };
}

// Method names are compared exactly, in upper case. HEAD is not treated as GET, so a getOrPost
// route refuses it.
bool methodAllowed(methodRule rule, std::string_view method) {
    switch (rule) {
        case methodRule::any: return true;
        case methodRule::post: return method == "POST";
        case methodRule::getOrPost: return method == "GET" || method == "POST";
        case methodRule::none: return false;
    }
    return false;
}

// Held as const behind a shared pointer, so that concurrent requests can read it without a lock.
struct shellState {
    shellConfig config;
    std::vector<route> routes;
};

// The guard of every API route: origin, key, then no-store caching for whatever the
// route answers (its method refusal included). Its own refusals are not cached either
// way and carry no Cache-Control.
asio::awaitable<void> guarded(const shellState& s, const route& r, httpExchange& exchange) {
    const auto origin = exchange.req()[http::field::origin];
    // Two Origin headers leave open which one counts; a browser never sends them, so the
    // request is refused rather than judged by the first.
    const bool oneOrigin = exchange.req().count(http::field::origin) <= 1;
    // A request without an Origin header passes this check and is judged by its key alone. One
    // that is present must equal the configured origin apart from letter case, so "null" is
    // refused.
    if (!oneOrigin || (!origin.empty() && !equalFoldAscii({origin.data(), origin.size()}, s.config.origin))) {
        co_await exchange.replyText(status::forbidden, "forbidden origin");
        co_return;
    }
    if (!keyAllowed(exchange, s.config.key, r.key == keyPlace::headerOrQuery)) {
        co_await exchange.replyText(status::forbidden, "forbidden");
        co_return;
    }
    // Reached only when origin and key have both passed; keep it below the two checks. The method
    // is judged afterwards, so a caller without the key gets 403 whatever method it uses.
    exchange.trustConnection();
    exchange.headers().set(http::field::cache_control, "no-store");
    if (!methodAllowed(r.methods, exchange.method())) {
        co_await exchange.replyText(status::method_not_allowed, r.wrongMethod);
        co_return;
    }
    co_await r.handler(s.config, exchange);
}

asio::awaitable<void> handle(const shellState& s, httpExchange& exchange) {
    const auto& req = exchange.req();
    std::string_view host;
    // A missing or repeated Host leaves `host` empty, which allowedHost never accepts.
    if (req.count(http::field::host) == 1) {
        const auto value = req[http::field::host];
        host = {value.data(), value.size()};
    }
    if (!allowedHost(host, s.config.listenAddress)) {
        co_await exchange.replyText(status::forbidden, "forbidden host");
        co_return;
    }

    // Set on the exchange before any later reply, so errors and redirects carry them as well. Only
    // the host refusal above goes out without them.
    auto& headers = exchange.headers();
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set("X-Frame-Options", "DENY");
    headers.set("Referrer-Policy", "no-referrer");
    headers.set("Content-Security-Policy", contentSecurityPolicy);

    const auto raw = exchange.rawPath();
    // Both a target that does not start with a slash, such as "*", and a path that cannot be
    // unescaped end as a 400.
    auto path = raw.starts_with('/') ? unescapePath(raw) : std::nullopt;
    if (!path) {
        co_await exchange.replyText(status::bad_request, "bad request");
        co_return;
    }
    // Routes are compared with the cleaned spelling only; any other is redirected to it. The path
    // was decoded above, so it is escaped again for the Location header, while the query is passed
    // on as it came.
    if (auto clean = cleanURLPath(*path); clean != *path) {
        std::string location = escapePath(clean);
        if (!exchange.rawQuery().empty()) {
            location += '?';
            location += exchange.rawQuery();
        }
        co_await exchange.redirect(std::move(location), status::moved_permanently);
        co_return;
    }

    for (const auto& r : s.routes)
        if (r.path == *path) {
            co_await guarded(s, r, exchange);
            co_return;
        }
    // Page files are served without the origin and key checks. An unknown API path such as
    // "/api/nothing" also lands here and gets a 404, because its name contains a slash.
    co_await servePageFile(*path, exchange);
}

}  // namespace

// An empty listen address refuses every host; without that test an empty host would equal it.
bool allowedHost(std::string_view host, std::string_view listenAddress) {
    return !listenAddress.empty() && equalFoldAscii(trimSpace(host), listenAddress);
}

bool keyAllowed(const httpExchange& exchange, std::string_view key, bool keyInQuery) {
    const auto header = exchange.req()["X-Key"];
    std::string given(header.data(), header.size());
    // The query is consulted only when the header is missing or empty, so a wrong header key is
    // not rescued by a right one in the query.
    if (given.empty() && keyInQuery) given = firstQueryValue(exchange.rawQuery(), "k").value_or("");
    return constantTimeEqual(given, key);
}

httpHandler shellHandler(shellConfig config) {
    auto state = std::make_shared<const shellState>(shellState{std::move(config), routeTable()});
    // `handle` takes the state by reference, and the closure owns it, so a copy of the handler
    // must live until the coroutines it started have finished.
    return [state](httpExchange& exchange) { return handle(*state, exchange); };
}

}  // namespace pelmora
