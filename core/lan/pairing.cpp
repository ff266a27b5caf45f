// The pairing exchange with a phone: one request over TLS pinned to the expected key,
// then the pin, the token and (with a link) the accountless phone.

#include "core/lan/pairing.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/crypto.h>

#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/base/text.h"
#include "core/phonelink/bounded_reply.h"
#include "core/phonelink/phone_tls.h"
#include "core/devices/pins.h"
#include "core/devices/proxy_set.h"
#include "core/devices/targets.h"
#include "core/storage/seal_box.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto tokenAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view routeLan = "lan";
constexpr std::string_view routeAccountless = "accountless";

struct pairingReply {
    std::string Token;
    std::string PhoneName;
    std::string PhoneModel;
    std::string AccountlessConnection;
};

std::string encodePairingRequest(std::string_view accountlessKey, const lanInvite& order, const Device& local) {
    jsonWriter w;
    w.beginObject();
    w.member("accountlessKey", accountlessKey);
    w.member("code", order.code);
    w.key("device");
    writeDevice(w, local);
    w.member("expectedKey", order.pin);
    w.member("via", order.manual ? "code" : "qr");
    w.endObject();
    return std::move(w).text();
}

// Accepts only a first certificate whose pin is the expected one; anything else ends
// the handshake, so the phone never sees the request.
certificateHook expectPin(std::string pin) {
    return [pin = std::move(pin)](std::span<const derCertificate> certs) {
        return requirePairingPin(pin, certs, verificationDiffersMessage);
    };
}

// Reads the reply: its status, then at most `maxPairingReplyBytes` of its body, which
// is all a pairing answer needs; whatever follows is never read.
asio::awaitable<result<std::string>> readReply(phoneTls& tls) {
    auto reading = readBoundedReply(tls, maxPairingReplyBytes);
    auto reply = co_await std::move(reading);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status != 200) {
        wipe(reply->body);
        co_return std::unexpected(error(pairingRefusedMessage));
    }
    if (!reply->whole) co_return std::unexpected(error(invalidPairingResponseMessage));
    co_return std::move(reply->body);
}

// Sends the request and reads the reply over one connection that ends with it.
asio::awaitable<result<std::string>> exchange(context ctx, proxySet& set, targetURL target, std::string pin,
                                              http::request<http::string_body>& req) {
    auto dialing = set.dial(ctx, "tcp", target.hostPort());
    auto socket = co_await std::move(dialing);
    if (!socket) co_return std::unexpected(socket.error());
    auto tlsContext = phoneTlsContext::create();
    if (!tlsContext) co_return std::unexpected(tlsContext.error());
    auto tls = phoneTls::make(std::move(*socket), *tlsContext);
    if (!tls) co_return std::unexpected(tls.error());

    auto shaking = (*tls)->handshake(expectPin(std::move(pin)));
    if (auto shaken = co_await std::move(shaking); !shaken) {
        (*tls)->closeQuietly();
        co_return std::unexpected(shaken.error());
    }
    if (auto [ec, n] = co_await http::async_write(**tls, req, tokenAwait); ec) {
        (*tls)->closeQuietly();
        co_return std::unexpected(error("send pairing request: " + ec.message()));
    }
    auto reading = readReply(**tls);
    auto reply = co_await std::move(reading);
    (*tls)->closeQuietly();
    co_return reply;
}

result<pairingReply> decodeReply(std::string_view body) {
    pairingReply reply;
    auto decoded = decodeRecord(body, [&](const boost::json::object& o) {
        return readMembers(o, "Token", reply.Token, "PhoneName", reply.PhoneName, "PhoneModel", reply.PhoneModel,
                           "AccountlessConnection", reply.AccountlessConnection);
    });
    if (!decoded || reply.Token.size() < minPairingTokenBytes || reply.Token.size() > maxPairingTokenBytes) {
        wipe(reply.Token);
        return std::unexpected(error(invalidPairingResponseMessage));
    }
    return reply;
}

// The one request of a pairing; the connection ends with its reply.
http::request<http::string_body> pairingRequest(const targetURL& target, std::string_view offeredKey,
                                                const lanInvite& order, const Device& local) {
    http::request<http::string_body> req{http::verb::post, std::string(phonePairPath), 11};
    req.set(http::field::host, target.hostPort());
    req.set(http::field::content_type, "application/json");
    req.keep_alive(false);
    req.body() = encodePairingRequest(offeredKey, order, local);
    req.prepare_payload();
    return req;
}

// Runs the exchange and decodes the reply. The request's body, which holds the code,
// and the reply's are wiped however it ends.
asio::awaitable<result<pairingReply>> readPairingReply(context ctx, proxySet& set, targetURL target, std::string pin,
                                                       http::request<http::string_body>& req) {
    auto exchanging = exchange(ctx, set, std::move(target), std::move(pin), req);
    auto replyBody = co_await untilDone(ctx, std::move(exchanging));
    wipe(req.body());
    if (!replyBody) co_return std::unexpected(replyBody.error());
    auto reply = decodeReply(*replyBody);
    wipe(*replyBody);
    co_return reply;
}

// Commits what the phone answered: registers the link it offered, if any, trusts the
// pin for the address (and for the link's address), stores the token under it and
// hands back the paired phone. The pin and the token are written on the set's writer
// thread. The caller wipes the token.
asio::awaitable<result<phone>> commitPairing(proxySet& set, const lanInvite& order, const pairingReply& reply,
                                             std::optional<tailnet::nodePrivateKey> nodeKey,
                                             accountlessBranch* accountless) {
    const auto address = ipAddr::parse(order.ip);
    phone paired;
    paired.Name = std::string(pairedPhoneName);
    paired.IP = order.ip;
    paired.Online = true;
    paired.Route = address && tailnet::isOverlayAddress(*address) ? std::string() : std::string(routeLan);
    paired.DisplayName = std::string(trimSpace(reply.PhoneName));
    paired.Model = std::string(trimSpace(reply.PhoneModel));
    // The phone under the address it was paired by, kept for the local list when a link
    // moves the paired phone to its accountless address.
    phone given = paired;
    given.Route = std::string(routeLan);

    if (nodeKey && !reply.AccountlessConnection.empty()) {
        auto linked = accountless->registerLink(paired, order.pin, reply.AccountlessConnection, std::move(*nodeKey));
        if (!linked) co_return std::unexpected(linked.error());
        if (!linked->empty()) {
            paired.IP = *linked;
            paired.Route = std::string(routeAccountless);
        }
    }

    if (!constantTimeEqual(set.pinFor(order.ip), order.pin)) {
        auto trusting = set.asyncResetPin(order.ip, order.pin, false);
        if (auto trusted = co_await std::move(trusting); !trusted) co_return std::unexpected(trusted.error());
    }
    auto storing = set.asyncWriteToken(order.ip, order.pin, reply.Token);
    if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(stored.error());
    if (paired.Route == routeAccountless) {
        auto trusting = set.asyncResetPin(paired.IP, order.pin, false);
        if (auto trusted = co_await std::move(trusting); !trusted) co_return std::unexpected(trusted.error());
        accountless->rememberLocal(given);
    }
    co_return paired;
}

}  // namespace

asio::awaitable<result<phone>> pairInvite(context ctx, proxySet& set, lanInvite order, Device local,
                                          accountlessBranch* accountless) {
    std::optional<tailnet::nodePrivateKey> nodeKey;
    std::string offeredKey;
    if (accountless && !order.localOnly) {
        nodeKey.emplace(tailnet::nodePrivateKey::generate());
        offeredKey = nodeKey->publicText();
    }

    auto target = phoneTarget(order.ip);
    if (!target) co_return std::unexpected(target.error());
    auto req = pairingRequest(*target, offeredKey, order, local);
    auto reading = readPairingReply(ctx, set, *target, order.pin, req);
    auto reply = co_await std::move(reading);
    if (!reply) co_return std::unexpected(reply.error());

    auto committing = commitPairing(set, order, *reply, std::move(nodeKey), accountless);
    auto committed = co_await std::move(committing);
    wipe(reply->Token);
    co_return committed;
}

}  // namespace pelmora
