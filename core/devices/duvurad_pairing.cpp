// Accountless pairing: the record of the current pairing, its task and its save.

#include "core/devices/duvurad_pairing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/accountless/accountless_store.h"
#include "core/accountless/duvurad_invitation.h"
#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/devices/pins.h"
#include "core/devices/proxy_set.h"
#include "core/hub/hub.h"
#include "core/phonelink/bounded_reply.h"
#include "core/phonelink/phone_tls.h"
#include "core/storage/seal_box.h"

namespace pelmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// randomHex writes two digits per byte, so 16 bytes give the 32 digits of an id.
constexpr std::size_t pairingIdBytes = 16;
constexpr std::size_t nonceBytes = 16;
// Both bounds are inclusive: saveDuvuradPairing refuses a token of 31 bytes and one of 129.
constexpr std::size_t minTokenBytes = 32;
constexpr std::size_t maxTokenBytes = 128;
constexpr std::string_view pairedName = "Pelmora";

// The nonce is the one that went into the verification code. pollDuvuradInvite builds this body
// once, so all polls of a pairing send the same nonce.
std::string encodePollBody(const Device& local, std::string_view nonce, std::string_view via) {
    jsonWriter w;
    w.beginObject();
    w.key("device");
    writeDevice(w, local);
    w.member("nonce", nonce);
    w.member("via", via);
    w.endObject();
    return std::move(w).text();
}

// Refuses, during the handshake, any phone whose first certificate is not the
// invitation's key; the poll body is then never sent.
certificateHook expectInvitationPin(std::string pin) {
    // The hook owns its copy of the pin because it runs later, inside the handshake.
    return [pin = std::move(pin)](std::span<const derCertificate> certs) {
        return requirePairingPin(pin, certs, duvuradKeyDiffers);
    };
}

std::optional<duvuradPairingReply> decodePairingReply(std::string_view body) {
    duvuradPairingReply reply;
    auto decoded = decodeRecord(body, [&](const boost::json::object& o) {
        return readMembers(o, "State", reply.State, "Token", reply.Token, "Connection", reply.Connection, "PhoneName",
                           reply.PhoneName, "PhoneModel", reply.PhoneModel);
    });
    if (!decoded) {
        // The token may already be filled when another member fails to decode, so it is wiped
        // before the reply is dropped.
        wipe(reply.Token);
        return std::nullopt;
    }
    return reply;
}

// One poll over a fresh connection through the link: the answer's status and first
// `duvuradReplyLimit` body bytes.
asio::awaitable<result<boundedReply>> pollOnce(context ctx, linkClient& link, const std::shared_ptr<phoneTlsContext>& tls,
                                               std::string pin, const std::string& body) {
    // `link`, `tls` and `body` are references; the caller's frame keeps what they refer to alive
    // while it awaits this poll.
    auto dialing = link.dial(ctx, linkPairingPort);
    auto socket = co_await std::move(dialing);
    if (!socket) co_return std::unexpected(socket.error());
    auto conn = phoneTls::make(std::move(*socket), tls);
    if (!conn) co_return std::unexpected(conn.error());
    auto& stream = **conn;

    auto shaking = stream.handshake(expectInvitationPin(std::move(pin)));
    auto shaken = co_await untilDone(ctx, std::move(shaking));
    if (!shaken) {
        stream.closeQuietly();
        co_return std::unexpected(shaken.error());
    }
    http::request<http::string_body> req{http::verb::post, std::string(duvuradPairPath), 11};
    req.set(http::field::host, duvuradPollHost);
    req.set(http::field::content_type, "application/json");
    req.keep_alive(false);
    req.body() = body;
    req.prepare_payload();
    auto writing = http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    auto written = co_await untilDone(ctx, std::move(writing));
    // An unset `written` carries the error of untilDone itself, while a set one holds the error
    // code of the write; either ends the poll.
    if (!written || std::get<0>(*written)) {
        stream.closeQuietly();
        co_return std::unexpected(written ? error("send pairing poll: " + std::get<0>(*written).message())
                                          : written.error());
    }
    auto reading = readBoundedReply(stream, duvuradReplyLimit);
    auto reply = co_await untilDone(ctx, std::move(reading));
    // The stream is closed before the outcome is looked at, so a reply and a failed read leave by
    // the same path.
    stream.closeQuietly();
    co_return reply;
}

}  // namespace

// Members without a value are left out, so the status of an unknown pairing is
// {"id":"","state":"expired"}.
std::string encodeDuvuradState(const duvuradPairingState& state) {
    jsonWriter w;
    w.beginObject();
    w.member("id", state.ID);
    w.member("state", state.State);
    if (!state.Verification.empty()) w.member("verification", state.Verification);
    if (state.Phone) {
        w.key("phone");
        writePhone(w, *state.Phone);
    }
    w.endObject();
    return std::move(w).text();
}

// The task does not clear cancel_ when it ends, so stopping a finished pairing removes its record
// too. Its cancel function is then called a second time, after the task's own release.
void duvuradPairing::stop(std::string_view id) {
    std::function<void()> cancel;
    {
        std::lock_guard lock(mu);
        if (!id.empty() && id != state_.ID) return;
        if (!cancel_) return;
        cancel = std::move(cancel_);
        // A moved-from std::function has an unspecified value; the explicit null lets the next
        // stop see that nothing is left to cancel.
        cancel_ = nullptr;
        state_ = {};
    }
    // Called with the mutex released, since the task that it ends takes the mutex in update.
    cancel();
}

duvuradPairingState duvuradPairing::status(std::string_view id) {
    std::lock_guard lock(mu);
    // The empty id is ruled out first: with no pairing recorded state_.ID is empty as well and
    // would match.
    if (!id.empty() && id == state_.ID) return state_;
    return {.ID = "", .State = std::string(duvuradExpired), .Verification = "", .Phone = std::nullopt};
}

// The phone is replaced along with the state, so a call without one clears it. A task whose
// pairing was stopped or replaced no longer matches the id and changes nothing.
void duvuradPairing::update(std::string_view id, std::string_view state, std::optional<phone> paired) {
    std::lock_guard lock(mu);
    if (id.empty() || id != state_.ID) return;
    state_.State = std::string(state);
    state_.Phone = std::move(paired);
}

// Records the new pairing as current before its task is spawned, so the task's first update finds
// its id. The cancel function is held twice: in the record for stop and by the task as `release`.
// The node key is shared because the task dials with it and a successful pairing stores it for the
// permanent link.
duvuradPairingState proxySet::startDuvuradPairing(duvuradInvitation invitation, std::string via, Device local) {
    std::function<void()> previous;
    duvuradPairingState started;
    auto key = std::make_shared<tailnet::nodePrivateKey>(tailnet::nodePrivateKey::generate());
    std::string nonce = randomHex(nonceBytes);
    std::string id = randomHex(pairingIdBytes);
    // The deadline belongs to the pairing, not to the shell's request.
    auto [ctx, cancel] = context::withTimeout(context::background(), duvuradDeadline_);
    {
        std::lock_guard lock(duvurad_.mu);
        previous = std::move(duvurad_.cancel_);
        duvurad_.cancel_ = cancel;
        duvurad_.state_ = {.ID = id,
                           .State = std::string(duvuradConnecting),
                           .Verification = duvuradVerification(invitation.id, invitation.pin, key->publicText(), nonce),
                           .Phone = std::nullopt};
        // Copied under the mutex, since the record can change as soon as it is released.
        started = duvurad_.state_;
    }
    // The pairing it replaces ends; its later changes no longer match the current id.
    if (previous) previous();
    // Spawned with the mutex released: the task may start on this very thread and
    // takes the mutex itself.
    asio::co_spawn(asio::make_strand(executor_),
                   pollDuvuradInvite(shared_from_this(), ctx, cancel, std::move(id), std::move(nonce), std::move(via),
                                     std::move(invitation), std::move(key), std::move(local)),
                   [](std::exception_ptr) {});
    return started;
}

// Polls the phone until it answers "paired", a final refusal arrives or the context ends, then
// saves the phone or records the final state. `self` keeps the set, and with it the `pairing`
// reference, alive across the suspensions. Each co_return and the normal end call `release`, which
// ends the pairing's context.
asio::awaitable<void> proxySet::pollDuvuradInvite(std::shared_ptr<proxySet> self, context ctx,
                                                  std::function<void()> release, std::string id, std::string nonce,
                                                  std::string via, duvuradInvitation invitation,
                                                  std::shared_ptr<tailnet::nodePrivateKey> key, Device local) {
    auto& pairing = self->duvurad_;
    if (!self->accountless_) {
        pairing.update(id, duvuradFailed);
        release();
        co_return;
    }
    auto made = self->accountless_->links().newClient(invitation.address, *key);
    if (!made) {
        pairing.update(id, duvuradFailed);
        release();
        co_return;
    }
    const std::shared_ptr<linkClient> link = *made;
    const std::string body = encodePollBody(local, nonce, via);

    std::optional<duvuradPairingReply> paired;
    // Set once a final state has been written, so that the code after the loop does not replace it
    // with "expired".
    bool ended = false;
    while (!ctx.done() && !ended) {
        // This context bounds one poll to nine seconds, so a phone that does not answer costs one
        // round and not the whole pairing.
        auto [pollCtx, endPoll] = context::withTimeout(ctx, duvuradPollBound);
        auto polling = pollOnce(pollCtx, *link, self->tls_, invitation.pin, body);
        auto reply = co_await std::move(polling);
        endPoll();
        // A different key is final. Other failures, such as a dial that did not succeed, fall
        // through to the pause and are tried again.
        if (!reply && reply.error().is(errorKind::pinMismatch)) {
            pairing.update(id, duvuradMismatch);
            ended = true;
            break;
        }
        if (reply) {
            // 403 ends the pairing at once, whatever the body holds; other statuses except 200
            // leave the state alone and polling goes on.
            if (reply->status == 403) {
                wipe(reply->body);
                pairing.update(id, duvuradExpired);
                ended = true;
                break;
            }
            // An answer that does not decode is one more poll that changes nothing.
            std::optional<duvuradPairingReply> answer;
            if (reply->whole) answer = decodePairingReply(reply->body);
            wipe(reply->body);
            if (reply->status == 200 && answer && answer->State == duvuradPaired) {
                paired = std::move(answer);
                break;
            }
            if (reply->status == 200 && answer && answer->State == duvuradWaiting) pairing.update(id, duvuradWaiting);
            // A "paired" answer has left the loop by now with its token; a token in any other
            // answer is not used and is wiped.
            if (answer) wipe(answer->Token);
        }
        auto sleeping = sleepCtx(ctx, self->duvuradPollEvery_);
        // False means the pairing's context ended during the pause. The update to "expired" below
        // then shows the deadline, or does nothing after a stop, because the id is gone.
        if (!co_await std::move(sleeping)) break;
    }

    if (paired) {
        // Held from the id check to the end of the save, so a stop or a new pairing comes either
        // before it, and nothing is stored, or after the phone is stored. The state is set
        // directly because update would lock the same mutex again.
        std::lock_guard lock(pairing.mu);
        if (pairing.state_.ID == id && !ctx.done()) {
            auto saved = self->saveDuvuradPairing(invitation.pin, key, *paired);
            pairing.state_.State = std::string(saved ? duvuradPaired : duvuradFailed);
            pairing.state_.Phone = saved ? std::optional<phone>(*saved) : std::nullopt;
        }
        wipe(paired->Token);
    } else if (!ended) {
        pairing.update(id, duvuradExpired);
    }
    link->close();
    release();
}

// Runs with the pairing's mutex held by pollDuvuradInvite, so it must not call stop, status or
// update.
result<phone> proxySet::saveDuvuradPairing(std::string_view pin, std::shared_ptr<const tailnet::nodePrivateKey> key,
                                           const duvuradPairingReply& answer) {
    // Checked before the first write, so a bad receipt leaves the stores as they were.
    if (!connectionAddressAccepted(answer.Connection) || answer.Token.size() < minTokenBytes ||
        answer.Token.size() > maxTokenBytes)
        return std::unexpected(error(invalidPairingReceipt));
    if (!accountless_) return std::unexpected(error(unknownAccountlessDevice));
    // The address comes from the pin alone, not from the connection address, which is stored
    // beside it as Addr.
    const std::string address = accountlessID(pin);
    phone paired;
    paired.Name = std::string(pairedName);
    paired.IP = address;
    paired.Online = true;
    paired.Route = std::string(accountlessRoute);
    paired.DisplayName = std::string(trimSpace(answer.PhoneName));
    paired.Model = std::string(trimSpace(answer.PhoneModel));

    if (auto stored = accountless_->put(address, {.Phone = paired, .Addr = answer.Connection, .Key = std::move(key)});
        !stored)
        return std::unexpected(stored.error());
    // The pin has to be in place before the token: writeToken compares the stored pin with `pin`
    // and files the token under it. resetPin stores the pin in lower case, so `pin` must already
    // be lower case to match.
    if (auto trusted = resetPin(address, pin, false); !trusted) return std::unexpected(trusted.error());
    if (auto kept = writeToken(address, pin, answer.Token); !kept) return std::unexpected(kept.error());
    // Comes last, so the hub hears of the phone only after the device, pin and token are stored.
    if (hub_) hub_->rememberAccountless(paired);
    return paired;
}

}  // namespace pelmora
