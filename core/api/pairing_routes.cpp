#include "core/api/pairing_routes.h"

#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/devices/pins.h"
#include "core/devices/proxy_set.h"
#include "core/lan/lan_address.h"
#include "core/lan/pairing.h"
#include "core/hub/hub.h"
#include "core/server/request_body.h"

namespace pelmora {

namespace asio = boost::asio;
using status = httpExchange::status;

namespace {

constexpr const char* invalidLocalDeviceMessage = "invalid local device";
constexpr const char* localDeviceNotFoundMessage = "local device not found";
constexpr const char* localDeviceUnreachableMessage = "local device not reachable";
constexpr const char* invalidLocalInvitationMessage = "invalid local invitation";
constexpr const char* invalidPairingCodesMessage = "invalid pairing codes";
constexpr const char* tailscaleDeviceNotFoundMessage = "Tailscale device not found";
constexpr const char* codeDiffersMessage = "verification code differs";
constexpr const char* unverifiedLocalDeviceMessage = "unverified local device";

bool onLocalNetwork(const ipAddr& address) { return onLAN(address); }

struct verifyRequest {
    std::string ip;
    std::string channel;
};

struct pairRequest {
    std::string invitation;
    std::string ip;
    std::string code;
    std::string pin;
    std::string channel;
};

// The canonical text of an address that is a pairing endpoint of the channel; empty
// otherwise.
std::string endpointText(std::string_view ip, std::string_view channel) {
    auto address = ipAddr::parse(ip);
    if (!address || !pairingEndpoint(*address, channel)) return {};
    return address->text();
}

asio::awaitable<void> serveVerify(lanPairingRoutes routes, httpExchange& exchange) {
    verifyRequest req;
    auto decoding = decodePost(
        exchange, lanVerifyBodyLimit, invalidLocalDeviceMessage,
        [&](const boost::json::object& o) { return readMembers(o, "ip", req.ip, "channel", req.channel); },
        overLimit::cut);
    if (!co_await std::move(decoding)) co_return;
    const std::string channel = req.channel.empty() ? std::string(lanChannel) : req.channel;
    const std::string ip = endpointText(req.ip, channel);
    if (ip.empty()) {
        co_await exchange.replyText(status::bad_request, invalidLocalDeviceMessage);
        co_return;
    }
    if (!routes.h->hasPairingDevice(ip, channel, onLocalNetwork)) {
        co_await exchange.replyText(status::not_found, localDeviceNotFoundMessage);
        co_return;
    }
    // Only a handshake reaches the phone; no request is sent before the user has
    // compared the pin.
    auto [ctx, cancel] = context::withTimeout(exchange.ctx(), lanVerifyBound);
    auto probing = routes.set->probeKey(ctx, ip);
    auto pin = co_await std::move(probing);
    cancel();
    if (!pin) {
        co_await exchange.replyText(status::bad_gateway, localDeviceUnreachableMessage);
        co_return;
    }
    jsonWriter w;
    w.beginObject().member("pin", *pin).endObject();
    co_await exchange.replyJSON(status::ok, std::move(w).text());
}

// The order of a pairing request, or the answer that refuses it.
struct refusal {
    status code;
    const char* message;
};

std::expected<lanInvite, refusal> orderOf(const pairRequest& req, const std::string& channel, hub& h) {
    lanInvite order;
    if (!req.invitation.empty()) {
        if (!req.ip.empty() || !req.code.empty() || !req.pin.empty())
            return std::unexpected(refusal{status::bad_request, invalidLocalInvitationMessage});
        auto parsed = parseDeviceInvite(req.invitation, channel);
        if (!parsed) return std::unexpected(refusal{status::bad_request, invalidLocalInvitationMessage});
        // The phone showed its invitation itself, so it need not have been discovered.
        order = std::move(*parsed);
    } else {
        const std::string ip = endpointText(req.ip, channel);
        if (ip.empty() || !isPairingCode(req.code) || !isPin(req.pin))
            return std::unexpected(refusal{status::bad_request, invalidPairingCodesMessage});
        if (!h.hasPairingDevice(ip, channel, onLocalNetwork))
            return std::unexpected(refusal{status::not_found, localDeviceNotFoundMessage});
        order.ip = ip;
        order.pin = req.pin;
        order.code = req.code;
        order.manual = true;
    }
    if (channel == tailscaleChannel && !h.hasPhone(order.ip))
        return std::unexpected(refusal{status::not_found, tailscaleDeviceNotFoundMessage});
    // A request that names its channel pairs without an accountless link.
    order.localOnly = !req.channel.empty();
    return order;
}

asio::awaitable<void> servePair(lanPairingRoutes routes, httpExchange& exchange) {
    pairRequest req;
    auto decoding =
        decodePost(exchange, lanPairBodyLimit, invalidLocalInvitationMessage, [&](const boost::json::object& o) {
            return readMembers(o, "invitation", req.invitation, "ip", req.ip, "code", req.code, "pin", req.pin,
                               "channel", req.channel);
        });
    if (!co_await std::move(decoding)) co_return;
    auto [ctx, cancel] = context::withTimeout(exchange.ctx(), lanPairBound);
    const std::string channel = req.channel.empty() ? std::string(lanChannel) : req.channel;
    auto order = orderOf(req, channel, *routes.h);
    if (!order) {
        co_await exchange.replyText(order.error().code, order.error().message);
        co_return;
    }

    const Device local = routes.device ? routes.device() : Device{};
    auto pairing = pairInvite(ctx, *routes.set, std::move(*order), local, routes.accountless.get());
    auto paired = co_await std::move(pairing);
    cancel();
    if (!paired) {
        const bool differs = paired.error().message().find(verificationDiffersMessage) != std::string::npos;
        co_await exchange.replyText(differs ? status::precondition_failed : status::bad_gateway,
                                    differs ? codeDiffersMessage : unverifiedLocalDeviceMessage);
        co_return;
    }
    if (paired->Route == "accountless") {
        routes.h->rememberAccountless(*paired);
    } else if (paired->Route == "lan") {
        routes.h->rememberLAN(*paired);
    }
    // A tailnet phone (no route) is listed through the tailnet already.
    co_await exchange.replyJSON(status::ok, encodePhone(*paired));
}

}  // namespace

httpHandler lanVerifyHandler(lanPairingRoutes routes) {
    return [routes = std::move(routes)](httpExchange& exchange) { return serveVerify(routes, exchange); };
}

httpHandler lanPairHandler(lanPairingRoutes routes) {
    return [routes = std::move(routes)](httpExchange& exchange) { return servePair(routes, exchange); };
}

}  // namespace pelmora
