/*
 * Sets up a shell world whose server answers the two pairing routes, and drives pairings from it
 * against one simulated phone. The proxy set is made before the routes because they are built from
 * `set`, which is null until then, and the shell starts last. The phone comes separately:
 * startPhone has to run before an order is built, an overlay address is mapped or the received
 * bodies are read.
 */
#include "tests/support/pairing_world.h"

#include <boost/json.hpp>

#include "core/base/text.h"
#include "core/api/pairing_routes.h"

namespace pelmora::testing {

std::string headerValue(const loggedRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (equalFoldAscii(key, name)) return value;
    }
    return {};
}

pairingWorld::pairingWorld(std::shared_ptr<accountlessBranch> accountless) {
    startProxySet();
    shellConfig shell;
    shell.device = [this] { return local; };
    const lanPairingRoutes routes{h, set, [this] { return local; }, std::move(accountless)};
    shell.subsystemRoutes["/api/lan/verify"] = lanVerifyHandler(routes);
    shell.subsystemRoutes["/api/lan/pair"] = lanPairHandler(routes);
    startShell(std::move(shell));
}

// The shell and the routes read this world's device.
pairingWorld::~pairingWorld() { stop(); }

phoneSim& pairingWorld::startPhone(const std::string& address, unsigned short port, bool rotateKey) {
    stopPhones();
    // addPhone can throw, so the pointer to the phone just destroyed is cleared first.
    sim_ = nullptr;
    phoneSimOptions options;
    options.keyDir = keys.file("phone");
    options.rotateKey = rotateKey;
    options.listenAddress = address;
    options.port = port;
    options.name = "  Pixel Sim Phone ";
    options.model = "Pixel 8 ";
    sim_ = &addPhone(std::move(options));
    return *sim_;
}

void pairingWorld::mapOverlay(const std::string& overlayIP) { shellWorld::mapOverlay(overlayIP, sim_->port()); }

void pairingWorld::listOnTailnet(const std::string& ip) { shellWorld::listOnTailnet({ip}); }

lanInvite pairingWorld::typedOrder(const std::string& ip) const {
    lanInvite order;
    order.ip = ip;
    order.pin = sim_->pin();
    order.code = sim_->pairing().code();
    order.manual = true;
    order.localOnly = true;
    return order;
}

result<phone> pairingWorld::pair(lanInvite order, std::chrono::steady_clock::duration bound,
                                 accountlessBranch* accountless) {
    // The lambda's references to `order` and `accountless` stay valid because runBounded waits for
    // the coroutine before it returns.
    return runBounded(bound, [&](context ctx) {
        return pairInvite(ctx, *set, std::move(order), local, accountless);
    });
}

std::vector<std::string> pairingWorld::pairBodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : sim_->requests()) {
        if (r.target == "/api/pair") bodies.push_back(r.body);
    }
    return bodies;
}

std::string pairingWorld::snapshotPhones() {
    // `at` throws when the member is absent, so a snapshot without it fails the test instead of
    // reading as an empty list.
    return boost::json::serialize(boost::json::parse(h->snapshot()).at("phones"));
}

}  // namespace pelmora::testing
