#include "core/api/duvurad_routes.h"

#include <string>

#include "core/accountless/duvurad_invitation.h"
#include "core/base/json_decode.h"
#include "core/devices/duvurad_pairing.h"
#include "core/devices/proxy_set.h"
#include "core/server/request_body.h"

namespace pelmora {

namespace asio = boost::asio;
using status = httpExchange::status;

namespace {

constexpr const char* notSupportedMessage = "not supported";
constexpr const char* invalidPairingRequest = "invalid pairing request";
constexpr const char* invalidInvitationMessage = "invalid invitation";

struct inviteRequest {
    std::string invitation;
    std::string id;
    std::string via;
    std::string action;
};

asio::awaitable<void> serveInvite(duvuradRoutes routes, httpExchange& exchange) {
    if (exchange.method() != "POST" || !routes.set || !routes.set->accountless()) {
        co_await exchange.replyText(status::method_not_allowed, notSupportedMessage);
        co_return;
    }
    inviteRequest req;
    auto decoded = decodeBody(
        exchange, duvuradInviteBodyLimit,
        [&](const boost::json::object& o) {
            return readMembers(o, "invitation", req.invitation, "id", req.id, "via", req.via, "action", req.action);
        },
        overLimit::cut);
    if (!decoded) {
        co_await exchange.replyText(status::bad_request, invalidPairingRequest);
        co_return;
    }
    auto& pairing = routes.set->duvurad();
    if (req.action == "start") {
        auto invitation = parseDuvuradInvitation(req.invitation);
        if (!invitation || (req.via != "qr" && req.via != "code")) {
            co_await exchange.replyText(status::bad_request, invalidInvitationMessage);
            co_return;
        }
        const Device local = routes.device ? routes.device() : Device{};
        auto started = routes.set->startDuvuradPairing(std::move(*invitation), req.via, local);
        co_await exchange.replyJSON(status::ok, encodeDuvuradState(started));
    } else if (req.action == "cancel") {
        if (!req.id.empty()) pairing.stop(req.id);
        co_await exchange.replyEmpty(status::no_content);
    } else if (req.action == "status") {
        co_await exchange.replyJSON(status::ok, encodeDuvuradState(pairing.status(req.id)));
    } else {
        co_await exchange.replyText(status::bad_request, invalidPairingRequest);
    }
}

}  // namespace

httpHandler duvuradInviteHandler(duvuradRoutes routes) {
    return [routes = std::move(routes)](httpExchange& exchange) { return serveInvite(routes, exchange); };
}

}  // namespace pelmora
