/*
 * Serves the pairing polls of a simulated phone from a behaviour that a test can change at run
 * time. The route handler and the test-facing methods share the behaviour, the polls and the
 * tokens under one mutex. A well-formed poll is recorded and answered under a single lock from one
 * copy of the behaviour, so a change made meanwhile shows from the next poll on.
 */
#include "tools/phone-sim/sim_duvurad.h"

#include <boost/json.hpp>

#include "core/base/json.h"
#include "core/base/url_path.h"
#include "core/base/random.h"
#include "tools/phone-sim/sim_service.h"

namespace pelmora {

namespace {

constexpr unsigned refusedStatus = 403;

}  // namespace

simDuvurad::simDuvurad(std::string name, std::string model, std::string pin)
    : name_(std::move(name)), model_(std::move(model)), pin_(std::move(pin)), id_(randomHex(16)) {}

std::string simDuvurad::invitation(std::string_view linkAddress, std::string_view pin) const {
    return "pelmora://duvurad?v=1&addr=" + escapeQueryComponent(linkAddress) + "&pin=" + std::string(pin.empty() ? pin_ : pin) +
           "&id=" + id_;
}

simDuvuradBehaviour simDuvurad::behaviour() const {
    std::lock_guard lock(mu);
    return behaviour_;
}

void simDuvurad::setBehaviour(simDuvuradBehaviour behaviour) {
    std::lock_guard lock(mu);
    behaviour_ = std::move(behaviour);
}

std::vector<std::string> simDuvurad::polls() const {
    std::lock_guard lock(mu);
    return polls_;
}

std::vector<std::string> simDuvurad::tokens() const {
    std::lock_guard lock(mu);
    return tokens_;
}

void simDuvurad::addRoutes(phonesim::service& svc) {
    svc.routes["/api/duvurad/pair"] = phonesim::route{[this](const phonesim::routeRequest& r) {
        using phonesim::http::status;
        if (r.req.method() != phonesim::http::verb::post)
            return phonesim::textResponse(status::method_not_allowed, "post only");
        boost::system::error_code ec;
        const auto body = boost::json::parse(r.req.body(), ec);
        if (ec || !body.is_object()) return phonesim::textResponse(status::bad_request, "bad pairing poll");
        std::unique_lock lock(mu);
        // Recorded before the refusal below, so refused polls are listed too; bodies that are no
        // JSON object are not.
        polls_.push_back(r.req.body());
        const simDuvuradBehaviour b = behaviour_;
        if (b.refuse) return phonesim::textResponse(static_cast<status>(refusedStatus), "pairing refused");
        jsonWriter w;
        w.beginObject();
        if (!b.approved) {
            w.member("State", "waiting");
        } else {
            // `randomHex` gives two digits per byte, so an odd length is rounded up and cut: 5
            // asks for (5 + 1) / 2 = 3 bytes, gets 6 digits and keeps 5. A poll repeated after
            // approval gets a new token.
            std::string token = randomHex((b.tokenBytes + 1) / 2);
            token.resize(b.tokenBytes);
            tokens_.push_back(token);
            w.member("State", "paired");
            w.member("Token", token);
            w.member("Connection", b.connection);
            w.member("PhoneName", name_);
            w.member("PhoneModel", model_);
        }
        w.endObject();
        lock.unlock();
        return phonesim::contentResponse(r.req, "application/json", std::move(w).text());
    }, {}};
}

}  // namespace pelmora
