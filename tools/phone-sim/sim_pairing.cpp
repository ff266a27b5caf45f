/*
 * Answers pairing requests from a route handler that checks the posted code and key against the
 * phone's own and hands out a random token. Tests change the code and the behaviour through
 * setters while requests may be running, so the handler takes one consistent view of both under
 * the mutex. It records the token there too, then builds the answer without the lock.
 */
#include "tools/phone-sim/sim_pairing.h"

#include <boost/json.hpp>

#include "core/base/json.h"
#include "core/base/random.h"
#include "tools/phone-sim/sim_service.h"

namespace pelmora {

namespace {

std::string randomCode() {
    std::string code;
    std::uint8_t bytes[6];
    randomBytes(bytes);
    // The remainder turns each byte into one digit, so 237 gives '7' and leading zeros are kept.
    for (const auto b : bytes) code += static_cast<char>('0' + b % 10);
    return code;
}

// A token of exactly `n` bytes: random hex digits.
std::string randomToken(std::size_t n) {
    // Rounded up for odd lengths: n = 5 asks for 3 random bytes, and the resize cuts the text to 5
    // digits.
    std::string token = randomHex((n + 1) / 2);
    token.resize(n);
    return token;
}

std::string memberText(const boost::json::object& o, std::string_view name) {
    const auto* v = o.if_contains(name);
    // A missing member and one that is not a string both read as empty text.
    if (!v || !v->is_string()) return {};
    return std::string(v->as_string());
}

}  // namespace

simPairing::simPairing(std::string name, std::string model, std::string pin, std::string address)
    : name_(std::move(name)), model_(std::move(model)), pin_(std::move(pin)), address_(std::move(address)),
      code_(randomCode()) {}

std::string simPairing::code() const {
    std::lock_guard lock(mu);
    return code_;
}

void simPairing::setCode(std::string code) {
    std::lock_guard lock(mu);
    code_ = std::move(code);
}

simPairingBehaviour simPairing::behaviour() const {
    std::lock_guard lock(mu);
    return behaviour_;
}

void simPairing::setBehaviour(simPairingBehaviour behaviour) {
    std::lock_guard lock(mu);
    behaviour_ = std::move(behaviour);
}

std::string simPairing::invitation(std::string_view channel, std::string_view ip) const {
    // The lock is for code_; the pin and address are const.
    std::lock_guard lock(mu);
    return "pelmora://" + std::string(channel) + "?v=1&ip=" + std::string(ip.empty() ? address_ : ip) +
           "&key=" + pin_ + "&code=" + code_;
}

std::vector<std::string> simPairing::tokens() const {
    std::lock_guard lock(mu);
    return tokens_;
}

void simPairing::addRoutes(phonesim::service& svc) {
    svc.routes["/api/pair"] = phonesim::route{[this](const phonesim::routeRequest& r) {
        using phonesim::http::status;
        if (r.req.method() != phonesim::http::verb::post)
            return phonesim::textResponse(status::method_not_allowed, "post only");
        boost::system::error_code ec;
        const auto body = boost::json::parse(r.req.body(), ec);
        if (ec || !body.is_object()) return phonesim::textResponse(status::bad_request, "bad pairing request");
        const auto& o = body.as_object();

        std::unique_lock lock(mu);
        const simPairingBehaviour b = behaviour_;
        // Tested first, so even a request with the right code and key is refused.
        if (b.refuse) return phonesim::textResponse(static_cast<status>(refusedStatus), "pairing refused");
        if (memberText(o, "code") != code_)
            return phonesim::textResponse(static_cast<status>(refusedStatus), "wrong pairing code");
        if (memberText(o, "expectedKey") != pin_)
            return phonesim::textResponse(static_cast<status>(refusedStatus), "wrong expected key");
        const std::string token = randomToken(b.tokenBytes);
        tokens_.push_back(token);
        // From here on only the local copies and const members are used, so the lock is not needed
        // to build the answer.
        lock.unlock();

        jsonWriter w;
        w.beginObject();
        // Must precede Token: 3000 bytes of padding push the token past byte 3000 of the answer.
        if (b.leadingPadding > 0) w.member("Padding", std::string(b.leadingPadding, 'x'));
        w.member("Token", token);
        w.member("PhoneName", name_);
        w.member("PhoneModel", model_);
        w.member("AccountlessConnection", b.accountlessConnection);
        w.endObject();
        std::string answer = std::move(w).text() + std::string(b.trailingBlanks, ' ');
        return phonesim::contentResponse(r.req, "application/json", std::move(answer));
    }, {}};
}

}  // namespace pelmora
