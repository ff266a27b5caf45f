#include "core/api/device_api.h"

#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/base/text.h"
#include "core/devices/proxy_set.h"
#include "core/hub/hub.h"
#include "core/server/request_body.h"
#include "core/base/url_path.h"
#include "core/storage/token_store.h"

namespace pelmora {

namespace asio = boost::asio;
using status = httpExchange::status;

namespace {

constexpr const char* methodNotAllowedMessage = "method not allowed";
constexpr const char* invalidDeviceMessage = "invalid device";
constexpr const char* invalidPairingMessage = "invalid pairing";
constexpr const char* unknownPhoneMessage = "unknown phone";
constexpr const char* authURLFormat = "http://127.0.0.1:";
constexpr const char* authPathQuery = "/_pm_auth?k=";

// JSON answers of these routes end with a line break.
asio::awaitable<void> answerJSON(httpExchange& exchange, status code, jsonWriter w) {
    std::string body = std::move(w).text();
    body += '\n';
    co_await exchange.replyJSON(code, std::move(body));
}

asio::awaitable<void> answerError(httpExchange& exchange, status code, std::string_view message) {
    jsonWriter w;
    w.beginObject().member("error", message).endObject();
    co_await answerJSON(exchange, code, std::move(w));
}

std::string queryIP(const httpExchange& exchange) {
    return firstQueryValue(exchange.rawQuery(), "ip").value_or(std::string());
}

bool inAccountlessPrefix(std::string_view address) {
    auto parsed = ipAddr::parse(address);
    return parsed && isAccountlessAddress(*parsed);
}

// A route change bounded by the route's bound and by the request's own end.
asio::awaitable<std::pair<std::string, bool>> boundedReroute(proxySet& set, const httpExchange& exchange,
                                                             std::string ip) {
    auto [ctx, cancel] = context::withTimeout(exchange.ctx(), routeChangeBound);
    auto changing = set.reroute(ctx, std::move(ip));
    auto changed = co_await std::move(changing);
    cancel();
    co_return changed;
}

struct connectRequest {
    std::string ip;
    std::string name;
    bool retry = false;
};

asio::awaitable<void> serveConnect(deviceAPI api, httpExchange& exchange) {
    connectRequest req;
    auto decoding = decodePost(exchange, deviceBodyLimit, invalidDeviceMessage, [&](const boost::json::object& o) {
        return readMembers(o, "ip", req.ip, "name", req.name, "retry", req.retry);
    });
    if (!co_await std::move(decoding)) co_return;
    const std::string ip(trimSpace(req.ip));
    const bool listed = api.h->hasPhone(ip);
    std::string pin = api.set->pinFor(ip);
    // Nothing reaches an address that the shell cannot have shown.
    if (!listed && pin.empty()) {
        co_await answerError(exchange, status::forbidden, unknownPhoneMessage);
        co_return;
    }

    if (pin.empty()) {
        auto [ctx, cancel] = context::withTimeout(exchange.ctx(), firstKeyProbeBound);
        auto probing = api.set->probeKey(ctx, ip);
        auto probed = co_await std::move(probing);
        cancel();
        if (!probed) {
            co_await answerError(exchange, status::bad_gateway, probed.error().message());
            co_return;
        }
        auto adopting = api.set->asyncAdoptKnownLANKey(ip, *probed);
        if (!co_await std::move(adopting)) {
            jsonWriter w;
            w.beginObject()
                .member("needsTrust", true)
                .member("ip", ip)
                .member("name", req.name)
                .member("pin", *probed)
                .endObject();
            co_await answerJSON(exchange, status::ok, std::move(w));
            co_return;
        }
    }

    auto opened = api.set->open(ip, req.name);
    if (!opened) {
        co_await answerError(exchange, status::bad_gateway, opened.error().message());
        co_return;
    }
    if (req.retry || !listed || inAccountlessPrefix(canonicalPhoneAddress(ip))) {
        auto changing = boundedReroute(*api.set, exchange, ip);
        (void)co_await std::move(changing);
    }
    jsonWriter w;
    w.beginObject()
        .member("url", std::string(authURLFormat) + std::to_string(opened->port) + authPathQuery + opened->code)
        .member("endpoint", api.set->endpoint(ip))
        .endObject();
    co_await answerJSON(exchange, status::ok, std::move(w));
}

asio::awaitable<void> serveRoute(deviceAPI api, httpExchange& exchange) {
    std::string ip;
    auto decoding = decodePost(exchange, routeBodyLimit, invalidDeviceMessage,
                               [&](const boost::json::object& o) { return readMember(o, "ip", ip); });
    if (!co_await std::move(decoding)) co_return;
    auto changing = boundedReroute(*api.set, exchange, ip);
    const auto [endpoint, changed] = co_await std::move(changing);
    jsonWriter w;
    w.beginObject().member("endpoint", endpoint).member("changed", changed).endObject();
    co_await answerJSON(exchange, status::ok, std::move(w));
}

asio::awaitable<void> serveToken(deviceAPI api, httpExchange& exchange) {
    if (exchange.method() == "GET") {
        const std::string pin = api.set->pinFor(queryIP(exchange));
        const std::string token = !pin.empty() && api.tokens ? api.tokens->get(pin) : std::string();
        jsonWriter w;
        w.beginObject().member("token", token).endObject();
        co_await answerJSON(exchange, status::ok, std::move(w));
        co_return;
    }
    if (exchange.method() != "POST") {
        co_await exchange.replyText(status::method_not_allowed, methodNotAllowedMessage);
        co_return;
    }
    std::string ip;
    std::string token;
    auto decoded = decodeBody(exchange, deviceBodyLimit, [&](const boost::json::object& o) {
        return readMembers(o, "ip", ip, "token", token);
    });
    if (!decoded) {
        co_await exchange.replyText(status::bad_request, invalidPairingMessage);
        co_return;
    }
    auto writing = api.set->asyncWriteToken(ip, "", token);
    if (auto written = co_await std::move(writing); !written) {
        co_await answerError(exchange, status::bad_request, written.error().message());
        co_return;
    }
    co_await exchange.replyEmpty(status::no_content);
}

asio::awaitable<void> servePin(deviceAPI api, httpExchange& exchange) {
    jsonWriter w;
    w.beginObject().member("pin", api.set->pinFor(queryIP(exchange))).endObject();
    co_await answerJSON(exchange, status::ok, std::move(w));
}

asio::awaitable<void> servePins(deviceAPI api, httpExchange& exchange) {
    jsonWriter w;
    w.beginObject().key("pins").beginArray();
    for (const auto& entry : api.set->allPins()) {
        w.beginObject().member("ip", entry.ip).member("pin", entry.pin);
        if (!entry.name.empty()) w.member("name", entry.name);
        w.endObject();
    }
    w.endArray().endObject();
    co_await answerJSON(exchange, status::ok, std::move(w));
}

struct resetRequest {
    std::string ip;
    std::string newPin;
    bool forget = false;
};

asio::awaitable<void> servePinReset(deviceAPI api, httpExchange& exchange) {
    resetRequest req;
    auto decoding = decodePost(exchange, deviceBodyLimit, invalidDeviceMessage, [&](const boost::json::object& o) {
        return readMembers(o, "ip", req.ip, "newPin", req.newPin, "forget", req.forget);
    });
    if (!co_await std::move(decoding)) co_return;
    auto resetting = api.set->asyncResetPin(req.ip, req.newPin, req.forget);
    if (auto reset = co_await std::move(resetting); !reset) {
        co_await answerError(exchange, status::bad_request, reset.error().message());
        co_return;
    }
    co_await exchange.replyEmpty(status::no_content);
}

template <class Serve>
httpHandler handlerOf(deviceAPI api, Serve serve) {
    return [api = std::move(api), serve](httpExchange& exchange) { return serve(api, exchange); };
}

}  // namespace

httpHandler connectHandler(deviceAPI api) { return handlerOf(std::move(api), serveConnect); }
httpHandler routeHandler(deviceAPI api) { return handlerOf(std::move(api), serveRoute); }
httpHandler tokenHandler(deviceAPI api) { return handlerOf(std::move(api), serveToken); }
httpHandler pinHandler(deviceAPI api) { return handlerOf(std::move(api), servePin); }
httpHandler pinsHandler(deviceAPI api) { return handlerOf(std::move(api), servePins); }
httpHandler pinResetHandler(deviceAPI api) { return handlerOf(std::move(api), servePinReset); }

std::map<std::string, httpHandler> deviceAPIRoutes(const deviceAPI& api) {
    return {
        {"/api/connect", connectHandler(api)}, {"/api/route", routeHandler(api)},
        {"/api/token", tokenHandler(api)},     {"/api/pin", pinHandler(api)},
        {"/api/pins", pinsHandler(api)},       {"/api/pin/reset", pinResetHandler(api)},
    };
}

}  // namespace pelmora
