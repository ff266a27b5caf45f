// Local pairing over a real local network: the simulated phone on port 47820 of a
// private address in one network namespace, the core's world (pool, proxy set, shell
// server) in another, joined by a veth pair. Discovery of the phone runs for real too,
// by the phone's mDNS responder and one browse.

#include <gtest/gtest.h>

#include "core/base/random.h"
#include "core/lan/discovery.h"
#include "tests/support/pairing_world.h"
#include "tests/support/netns_lab.h"
#include "tests/support/run_sync.h"
#include "tools/phone-sim/mdns_responder.h"

namespace pelmora {
namespace {

using testing::pairingWorld;
using testing::runInNetns;

// The verify requests below repeat the phone's address as a literal, so the two have to change
// together.
constexpr const char* coreAddress = "10.231.9.1";
constexpr const char* phoneAddress = "10.231.9.2";

// The values are pasted in without JSON escaping, which works because addresses, codes and pins
// contain no quotes or backslashes.
std::string typedBody(const std::string& ip, const std::string& code, const std::string& pin) {
    return R"({"ip":")" + ip + R"(","code":")" + code + R"(","pin":")" + pin + R"("})";
}

std::string invitationBody(const std::string& invitation) {
    return R"({"invitation":")" + invitation + R"(","channel":"lan"})";
}

class lanPairingNetnsTest : public testing::netnsPairTest {
protected:
    // Nothing follows linkPair, so no check for a skip is needed here: after a skip or fatal
    // failure in SetUp, gtest does not run the test body.
    void SetUp() override { linkPair("pp", {phoneAddress}, coreAddress); }

    // Runs `body` with a world made inside the core's namespace and the phone started on
    // its service port inside the phone's.
    void withWorld(const std::function<void(pairingWorld&)>& body) {
        // The world is made, used and destroyed on the thread in the core's namespace, so the
        // sockets it opens there belong to the core side. Only startPhone runs on a second thread,
        // inside the phone's namespace, and the phone's listening socket stays there once that
        // thread has returned.
        auto entered = runInNetns(coreNs, [&] {
            pairingWorld world;
            auto started = runInNetns(phoneNs, [&] { world.startPhone(phoneAddress, 47820); });
            ASSERT_TRUE(started.has_value()) << started.error().message();
            body(world);
        });
        ASSERT_TRUE(entered.has_value()) << entered.error().message();
    }

    // The phone announces itself and one browse on the core side hands what it found to
    // the hub, as a discovery cycle does.
    void discover(pairingWorld& world) {
        // The responder is a local of this method, so the phone is announced for the length of the
        // browse and no longer. What remains afterwards is the entry in the hub.
        std::unique_ptr<mdnsResponder> responder;
        auto announced = runInNetns(phoneNs, [&] {
            auto started = mdnsResponder::start({.address = phoneAddress, .instance = "Pixel 8"});
            ASSERT_TRUE(started.has_value()) << started.error().message();
            responder = std::move(*started);
        });
        // Both parts are needed: when the ASSERT in the lambda fails, the namespace was still
        // entered successfully, and only the null pointer shows that no responder runs.
        ASSERT_TRUE(announced.has_value() && responder);
        // Keyed by address, so a phone that answers more than once makes one entry.
        std::map<std::string, phone> found;
        for (const auto& network : lanNetworks())
            testing::runSync(browseLan(context::background(), network, [&](const phone& p) { found[p.IP] = p; }));
        // A failure here returns to the test, which goes on without a discovered phone; its verify
        // request then fails as well.
        ASSERT_EQ(found.count(phoneAddress), 1u) << "discovery did not find the phone";
        world.h->refreshLAN(found);
    }
};

TEST_F(lanPairingNetnsTest, aTypedCodeAfterDiscoveryPairsOverTheLocalNetwork) {
    withWorld([&](pairingWorld& world) {
        auto& sim = world.sim();
        const std::string pin = sim.pin();
        // The phone is already running and reachable, so the 404 comes from its absence in the
        // hub's list, not from a failed dial.
        EXPECT_EQ(world.post("/api/lan/verify", R"({"ip":"10.231.9.2"})").result_int(), 404u)
            << "not yet discovered";
        discover(world);

        const auto verified = world.post("/api/lan/verify", R"({"ip":"10.231.9.2"})");
        ASSERT_EQ(verified.result_int(), 200u) << verified.body();
        EXPECT_EQ(verified.body(), R"({"pin":")" + pin + R"("})");
        // Verifying reads the pin the phone presents and sends no pairing request.
        EXPECT_TRUE(world.pairBodies().empty());

        const auto res = world.post("/api/lan/pair", typedBody(phoneAddress, sim.pairing().code(), pin));
        ASSERT_EQ(res.result_int(), 200u) << res.body();
        // The announced name "Pixel 8" gives way to the name recorded by pairing; the "Pixel 8" in
        // the last field comes from the pairing reply.
        const phone paired{"Pelmora", phoneAddress, true, "lan", "", "Pixel Sim Phone", "Pixel 8"};
        EXPECT_EQ(res.body(), encodePhone(paired));
        EXPECT_EQ(world.set->pinFor(phoneAddress), pin);
        // Tokens are stored under the phone's pin and not under its address.
        EXPECT_EQ(world.tokens->get(pin), sim.pairing().tokens().at(0));
        // The paired phone replaces the discovered entry in the local list.
        EXPECT_EQ(world.snapshotPhones(), "[" + encodePhone(paired) + "]");
        ASSERT_EQ(world.pairBodies().size(), 1u);
        // Only the two ends are compared: no accountless key is offered on the local channel, and
        // "code" marks a typed code. The part between holds the code, the device details and the
        // pin.
        const std::string body = world.pairBodies()[0];
        EXPECT_TRUE(body.starts_with(R"({"accountlessKey":"",)")) << body;
        EXPECT_TRUE(body.ends_with(R"("via":"code"})")) << body;
    });
}

TEST_F(lanPairingNetnsTest, anInvitationNeedsNoDiscoveryWhileATypedCodeDoes) {
    withWorld([&](pairingWorld& world) {
        auto& sim = world.sim();
        // Code, pin and address are all correct, so the missing discovery is the one thing that
        // can cause the refusal, and it comes before the phone is asked.
        const auto typed = world.post("/api/lan/pair", typedBody(phoneAddress, sim.pairing().code(), sim.pin()));
        EXPECT_EQ(typed.result_int(), 404u);
        EXPECT_EQ(typed.body(), "local device not found\n");
        EXPECT_TRUE(world.pairBodies().empty());

        // The invitation brings the address and the pin along, so there is nothing to look up in
        // the discovered list.
        const auto invited = world.post("/api/lan/pair", invitationBody(sim.pairing().invitation("lan")));
        ASSERT_EQ(invited.result_int(), 200u) << invited.body();
        EXPECT_EQ(world.set->pinFor(phoneAddress), sim.pin());
        EXPECT_EQ(world.tokens->get(sim.pin()), sim.pairing().tokens().at(0));
        EXPECT_EQ(world.snapshotPhones(),
                  "[" + encodePhone({"Pelmora", phoneAddress, true, "lan", "", "Pixel Sim Phone", "Pixel 8"}) + "]");
        ASSERT_EQ(world.pairBodies().size(), 1u);
        EXPECT_TRUE(world.pairBodies()[0].starts_with(R"({"accountlessKey":"",)"));
        EXPECT_TRUE(world.pairBodies()[0].ends_with(R"("via":"qr"})"));
    });
}

TEST_F(lanPairingNetnsTest, aPhoneWithAnotherKeyGets412AndNoRequest) {
    withWorld([&](pairingWorld& world) {
        auto& sim = world.sim();
        // Built by hand with the phone's real address and current code but a random key, so the
        // pin is the only thing that does not match. The code must not leave the core: the
        // connection is given up before any request is sent.
        const std::string invitation = "pelmora://lan?v=1&ip=" + std::string(phoneAddress) + "&key=" + randomHex(32) +
                                       "&code=" + sim.pairing().code();
        const auto res = world.post("/api/lan/pair", invitationBody(invitation));
        EXPECT_EQ(res.result_int(), 412u);
        EXPECT_EQ(res.body(), "verification code differs\n");
        EXPECT_TRUE(sim.requests().empty());
        EXPECT_EQ(world.set->pinFor(phoneAddress), "");
        EXPECT_EQ(world.snapshotPhones(), "[]");
    });
}

TEST_F(lanPairingNetnsTest, tokensOfTheWrongLengthAreRefusedOverTheLocalNetwork) {
    withWorld([&](pairingWorld& world) {
        auto& sim = world.sim();
        // Tokens of 32 to 128 bytes are accepted, so 31 and 129 miss by one on either side. The
        // accepted length comes last because the rounds share one world: a token stored earlier
        // would spoil the check that a refused one leaves the store empty.
        for (const std::size_t bytes : {31u, 129u, 32u}) {
            SCOPED_TRACE(bytes);
            sim.pairing().setBehaviour({.tokenBytes = bytes});
            const auto res = world.post("/api/lan/pair", invitationBody(sim.pairing().invitation("lan")));
            if (bytes == 32) {
                EXPECT_EQ(res.result_int(), 200u) << res.body();
                EXPECT_EQ(world.tokens->get(sim.pin()).size(), 32u);
            } else {
                EXPECT_EQ(res.result_int(), 502u);
                EXPECT_EQ(res.body(), "unverified local device\n");
                EXPECT_EQ(world.tokens->get(sim.pin()), "");
            }
        }
    });
}

}  // namespace
}  // namespace pelmora
