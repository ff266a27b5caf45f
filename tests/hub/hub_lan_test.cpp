/*
 * Checks how the hub keeps phones of the local network, written either by refreshLAN for a whole
 * discovery cycle or by rememberLAN for a single phone. Results are read back through parsed
 * snapshots, address lookups and the revision, which rises by one for each of these writer calls.
 * The hub asks the fixture for the time, so a test moves the clock first and reads afterwards.
 * Reading a snapshot also clears out expired entries, and the capacity test relies on that before
 * it adds another phone.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/hub/hub.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

phone lanPhone(std::string name, std::string ip) {
    phone p;
    p.Name = std::move(name);
    p.IP = std::move(ip);
    p.Online = true;
    p.Route = "lan";
    return p;
}

std::string addressOf(int i) { return "192.168." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

// A hub whose clock the test moves by hand.
struct hubLanFixture : ::testing::Test {
    asio::io_context io;
    // Declared before h, as members are initialised in order and the hub's clock lambda reads this
    // one.
    hub::clock::time_point now = hub::clock::time_point{} + 1h;
    hub h{"1.0.0", io.get_executor(), [this] { return now; }};

    boost::json::value snapshot() { return boost::json::parse(h.snapshot()); }
    std::uint64_t revision() { return snapshot().at("revision").to_number<std::uint64_t>(); }
    std::vector<std::string> listedIPs() {
        std::vector<std::string> ips;
        // The parsed value needs a name here: before C++23, a loop straight over
        // snapshot().at("phones") would walk an array whose temporary owner is already destroyed.
        const auto current = snapshot();
        for (const auto& p : current.at("phones").as_array()) ips.emplace_back(p.at("ip").as_string());
        return ips;
    }
};

TEST_F(hubLanFixture, refreshStoresFoundPhonesAndPublishesEvenWhenNothingWasFound) {
    h.refreshLAN({});
    EXPECT_EQ(revision(), 1u);
    EXPECT_TRUE(listedIPs().empty());

    h.refreshLAN({{"192.168.1.40", lanPhone("Pixel 8", "192.168.1.40")}, {"10.0.0.7", lanPhone("Galaxy", "10.0.0.7")}});
    EXPECT_EQ(revision(), 2u);
    const auto phones = snapshot().at("phones");
    EXPECT_EQ(boost::json::serialize(phones),
              R"([{"name":"Galaxy","ip":"10.0.0.7","online":true,"route":"lan"},)"
              R"({"name":"Pixel 8","ip":"192.168.1.40","online":true,"route":"lan"}])");
}

TEST_F(hubLanFixture, aFoundPhoneReplacesTheWholePairedEntry) {
    phone paired = lanPhone("Pelmora", "192.168.1.40");
    paired.DisplayName = "Anna's phone";
    paired.Model = "Pixel 8";
    h.rememberLAN(paired);
    EXPECT_EQ(revision(), 1u);
    EXPECT_EQ(boost::json::serialize(snapshot().at("phones")),
              R"([{"name":"Pelmora","ip":"192.168.1.40","online":true,"route":"lan",)"
              R"("displayName":"Anna's phone","model":"Pixel 8"}])");

    // Fields the found phone leaves empty are not carried over from the paired entry, so
    // displayName and model drop out of the JSON.
    h.refreshLAN({{"192.168.1.40", lanPhone("Pixel", "192.168.1.40")}});
    EXPECT_EQ(boost::json::serialize(snapshot().at("phones")),
              R"([{"name":"Pixel","ip":"192.168.1.40","online":true,"route":"lan"}])");
}

TEST_F(hubLanFixture, rememberStoresExactlyTheGivenFields) {
    // An offline phone with an empty Route shows that rememberLAN does not fill in "lan" or set
    // the phone online; the empty route is simply left out.
    const phone p{"Pelmora", "10.1.2.3", false, "", "derp", "d", "m"};
    h.rememberLAN(p);
    EXPECT_EQ(boost::json::serialize(snapshot().at("phones")),
              R"([{"name":"Pelmora","ip":"10.1.2.3","online":false,"duvuradPath":"derp","displayName":"d","model":"m"}])");
}

TEST_F(hubLanFixture, entriesCountForFifteenSecondsFromTheLastTimeTheyWereSeen) {
    EXPECT_FALSE(h.hasDiscoveredLAN("192.168.1.40"));
    h.refreshLAN({{"192.168.1.40", lanPhone("Pixel 8", "192.168.1.40")}});
    EXPECT_TRUE(h.hasDiscoveredLAN("192.168.1.40"));
    // The lookup does not trim its argument, so a leading space is enough to miss the entry.
    EXPECT_FALSE(h.hasDiscoveredLAN(" 192.168.1.40"));

    now += 10s;
    EXPECT_TRUE(h.hasDiscoveredLAN("192.168.1.40"));
    // Seen again: the fifteen seconds start over.
    h.refreshLAN({{"192.168.1.40", lanPhone("Pixel 8", "192.168.1.40")}});
    // This is 24 seconds after the first sighting and 14 after the second, so the entry is still
    // here only because the refresh restarted its time.
    now += 14s;
    EXPECT_TRUE(h.hasDiscoveredLAN("192.168.1.40"));
    EXPECT_EQ(listedIPs(), std::vector<std::string>{"192.168.1.40"});
    // A cycle that does not find it leaves the expiry where it was.
    h.refreshLAN({});
    // Exactly 15 seconds after the last sighting, which already counts as expired.
    now += 1s;
    EXPECT_FALSE(h.hasDiscoveredLAN("192.168.1.40"));
    EXPECT_TRUE(listedIPs().empty());

    h.rememberLAN(lanPhone("Pelmora", "10.0.0.9"));
    now += hub::lanLifetime - 1ns;
    EXPECT_TRUE(h.hasDiscoveredLAN("10.0.0.9"));
    now += 1ns;
    EXPECT_FALSE(h.hasDiscoveredLAN("10.0.0.9"));
}

TEST_F(hubLanFixture, theLocalListHoldsSixtyFourAddressesAndStillRefreshesKnownOnes) {
    std::map<std::string, phone> first;
    for (int i = 0; i < 40; ++i) first.emplace(addressOf(i), lanPhone("p" + std::to_string(i), addressOf(i)));
    h.refreshLAN(first);
    std::map<std::string, phone> second;
    // The two batches offer 40 + 30 = 70 addresses for 64 places, so six of the second batch are
    // turned away.
    for (int i = 40; i < 70; ++i) second.emplace(addressOf(i), lanPhone("p" + std::to_string(i), addressOf(i)));
    h.refreshLAN(second);
    EXPECT_EQ(listedIPs().size(), hub::maxLAN);

    // Full: a new address is refused by both writers, a known one is replaced.
    const std::string known = addressOf(0);
    h.refreshLAN({{"10.9.9.9", lanPhone("new", "10.9.9.9")}, {known, lanPhone("renamed", known)}});
    h.rememberLAN(lanPhone("paired", "10.9.9.8"));
    EXPECT_FALSE(h.hasDiscoveredLAN("10.9.9.9"));
    EXPECT_FALSE(h.hasDiscoveredLAN("10.9.9.8"));
    EXPECT_EQ(h.phoneName(known), "renamed");
    // Three refreshLAN calls and one rememberLAN call give 4: a call publishes even when its phone
    // was refused.
    EXPECT_EQ(revision(), 4u);

    // Once entries have expired and a snapshot has removed them, there is room again.
    now += hub::lanLifetime;
    // listedIPs takes the snapshot that does the removing, so this check has to stay ahead of
    // rememberLAN.
    EXPECT_TRUE(listedIPs().empty());
    h.rememberLAN(lanPhone("paired", "10.9.9.8"));
    EXPECT_TRUE(h.hasDiscoveredLAN("10.9.9.8"));
}

}  // namespace
}  // namespace pelmora
