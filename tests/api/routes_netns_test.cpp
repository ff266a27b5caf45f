// Route choice over a real local network: simulated phones on private addresses in one
// network namespace, the core's world in another, joined by a veth pair. The same
// phone also answers on loopback inside the core's namespace, where the simulated
// tailnet and the simulated accountless links reach it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/api/api_world.h"
#include "tests/support/netns_lab.h"

namespace pelmora {
namespace {

using testing::apiWorld;
using testing::runInNetns;

constexpr const char* coreAddress = "10.231.19.1";
constexpr const char* lanIP = "10.231.19.2";
constexpr const char* impostorIP = "10.231.19.3";
constexpr const char* secondLanIP = "10.231.19.4";
constexpr const char* strangerIP = "10.231.19.5";
constexpr unsigned short servicePort = 47820;

class routesNetnsTest : public testing::netnsPairTest {
protected:
    void SetUp() override { linkPair("rt", {lanIP, impostorIP, secondLanIP, strangerIP}, coreAddress); }

    // Runs `body` with a world made inside the core's namespace.
    void withWorld(const std::function<void(apiWorld&)>& body) {
        auto entered = runInNetns(coreNs, [&] {
            apiWorld world;
            body(world);
        });
        ASSERT_TRUE(entered.has_value()) << entered.error().message();
    }

    // Starts a phone on the service port of `ip` in the phone's namespace.
    phoneSim& phoneAt(apiWorld& world, const std::string& keyName, const std::string& ip) {
        phoneSim* started = nullptr;
        auto ran = runInNetns(phoneNs, [&] { started = &world.startPhone(keyName, ip, servicePort); });
        if (!ran || !started) throw std::runtime_error("phone at " + ip + " did not start");
        return *started;
    }

    // Another listener of the phone, made on this thread's namespace (the core's on
    // loopback, or the phone's by `runInNetns`).
    static unsigned short listen(phoneSim& sim, const std::string& ip, unsigned short port = 0) {
        auto added = sim.addListener(ip, port);
        if (!added) throw std::runtime_error("listener " + ip + ": " + added.error().message());
        return *added;
    }
};

TEST_F(routesNetnsTest, aTailnetPhoneMovesToItsLocalAddressButNeverToAnotherKey) {
    withWorld([&](apiWorld& world) {
        auto& sim = phoneAt(world, "pixel", lanIP);
        phoneAt(world, "impostor", impostorIP);
        world.mapOverlay(testing::tailnetIP, listen(sim, "127.0.0.1"));
        for (const char* ip : {testing::tailnetIP, lanIP, impostorIP}) world.trust(ip, sim.pin());
        world.listOnTailnet({testing::tailnetIP});
        world.listOnLAN(impostorIP);
        ASSERT_TRUE(world.set->open(testing::tailnetIP, "pixel").has_value());

        // The only local address presents another key: the phone stays on the tailnet.
        EXPECT_EQ(world.reroute(testing::tailnetIP), (std::pair<std::string, bool>{testing::tailnetIP, false}));
        world.listOnLAN(lanIP);
        EXPECT_EQ(world.reroute(testing::tailnetIP), (std::pair<std::string, bool>{lanIP, true}));
        EXPECT_EQ(world.set->endpoint(testing::tailnetIP), lanIP);

        // Through the API, and with the page served over the local network.
        const auto connected = world.post("/api/connect", R"({"ip":"100.101.102.103","retry":true})");
        ASSERT_EQ(connected.result_int(), 200u) << connected.body();
        EXPECT_TRUE(connected.body().ends_with(R"("endpoint":"10.231.19.2"})" "\n")) << connected.body();
        const auto [port, code] =
            testing::parseAuthURL(std::string(boost::json::parse(connected.body()).at("url").as_string()));
        const auto auth = testing::fetchProxy(port, "/_pm_auth?k=" + code);
        ASSERT_EQ(auth.result_int(), 302u);
        const std::string cookie(auth[boost::beast::http::field::set_cookie]);
        sim.clearRequests();
        EXPECT_EQ(testing::fetchProxy(port, "/", cookie.substr(0, cookie.find(';'))).result_int(), 200u);
        EXPECT_FALSE(sim.requests().empty());
    });
}

TEST_F(routesNetnsTest, aLocalAddressWithAKeyTrustedForAnotherLocalAddressIsAdopted) {
    withWorld([&](apiWorld& world) {
        auto& sim = phoneAt(world, "pixel", lanIP);
        auto& stranger = phoneAt(world, "stranger", strangerIP);
        ASSERT_TRUE(runInNetns(phoneNs, [&] { listen(sim, secondLanIP, servicePort); }).has_value());
        world.trust(lanIP, sim.pin());
        world.listOnLAN(secondLanIP);
        world.listOnLAN(strangerIP);

        const auto adopted = world.post("/api/connect", R"({"ip":"10.231.19.4","name":"pixel"})");
        ASSERT_EQ(adopted.result_int(), 200u) << adopted.body();
        EXPECT_TRUE(adopted.body().starts_with(R"({"url":"http://127.0.0.1:)")) << adopted.body();
        EXPECT_EQ(world.set->pinFor(secondLanIP), sim.pin());
        EXPECT_NE(world.set->proxyFor(secondLanIP), nullptr);

        const auto unknown = world.post("/api/connect", R"({"ip":"10.231.19.5","name":"other"})");
        ASSERT_EQ(unknown.result_int(), 200u) << unknown.body();
        EXPECT_EQ(unknown.body(),
                  R"({"needsTrust":true,"ip":"10.231.19.5","name":"other","pin":")" + stranger.pin() + "\"}\n");
        EXPECT_EQ(world.set->pinFor(strangerIP), "");
    });
}

TEST_F(routesNetnsTest, anAccountlessPhoneMovesToTheLocalNetworkAndBackToItsLink) {
    withWorld([&](apiWorld& world) {
        auto& sim = phoneAt(world, "pixel", lanIP);
        world.mapAccountless(testing::accountlessIP, listen(sim, "127.0.0.1"));
        world.trust(testing::accountlessIP, sim.pin());
        world.trust(lanIP, sim.pin());
        world.listAccountless(testing::accountlessIP);
        world.listOnLAN(lanIP);
        ASSERT_TRUE(world.set->open(testing::accountlessIP, "pixel").has_value());

        EXPECT_EQ(world.reroute(testing::accountlessIP), (std::pair<std::string, bool>{lanIP, true}));
        // The local address goes away: the phone returns to its own link.
        ASSERT_TRUE(lab.ip({"-n", phoneNs, "addr", "del", std::string(lanIP) + "/24", "dev", "rt-phone"}).has_value());
        EXPECT_EQ(world.reroute(testing::accountlessIP),
                  (std::pair<std::string, bool>{testing::accountlessIP, true}));
        EXPECT_EQ(world.set->endpoint(testing::accountlessIP), testing::accountlessIP);
    });
}

}  // namespace
}  // namespace pelmora
