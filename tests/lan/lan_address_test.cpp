/*
 * Checks which addresses count as local, which interfaces yield a network, which neighbours a
 * network contains and which endpoints a dial refuses. The interface tests replace the system's
 * list with a walk over a fixed table, and the membership and dial tests build their networks
 * directly, so those results do not depend on the machine. The exception is the last test, which
 * calls dialLan without a network list and therefore uses an endpoint that must fail before the
 * networks matter.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <boost/asio/io_context.hpp>

#include "core/lan/lan_address.h"
#include "core/tailnet/overlay_node.h"
#include "tests/support/run_sync.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;

// Flags of an ordinary connected interface. The filter cases set or clear one bit of this value,
// so each of them isolates one flag.
constexpr unsigned usable = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// Dereferences the parse result unchecked, so the text has to be a valid address literal.
ipAddr ip(std::string_view text) { return *ipAddr::parse(text); }

lanNetwork network(std::string name, std::string_view own, int bits) {
    return lanNetwork{.iface = {.name = std::move(name), .index = 0, .flags = usable}, .prefix = {ip(own), bits}};
}

// A walk over a fixed table, failing after the visits when `fails` is set.
interfaceWalk tableWalk(std::vector<tailnet::interfaceAddress> table, bool fails = false) {
    // The closure owns the table, so the walk stays valid after the argument it was built from is
    // gone.
    return [table = std::move(table), fails](const std::function<void(const tailnet::interfaceAddress&)>& visit) -> result<void> {
        for (const auto& entry : table) visit(entry);
        // The failure is reported only after the entries were visited, so the caller has already
        // seen usable ones when it learns of the error.
        if (fails) return std::unexpected(error("getifaddrs interfaces: no buffer space available"));
        return {};
    };
}

tailnet::interfaceAddress entry(std::string name, unsigned flags, std::string_view address, int bits) {
    return {.name = std::move(name), .flags = flags, .address = ip(address), .prefixLength = bits};
}


TEST(lanAddress, acceptsPlainIPv4InTheThreePrivateRangesOnly) {
    const struct {
        std::string_view address;
        bool local;
    } cases[] = {
        {"10.0.0.0", true},          {"10.255.255.255", true},   {"9.255.255.255", false},
        {"11.0.0.0", false},         {"172.15.255.255", false},  {"172.16.0.0", true},
        {"172.31.255.255", true},    {"172.32.0.5", false},      {"192.167.255.255", false},
        {"192.168.0.0", true},       {"192.168.1.40", true},     {"192.169.0.0", false},
        {"100.64.1.1", false},       {"127.0.0.1", false},       {"169.254.1.1", false},
        {"::ffff:192.168.1.40", false}, {"::ffff:10.0.0.1", false}, {"fd00::1", false},
        {"fe80::1%eth0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(lanAddress(ip(c.address)), c.local);
    }
    // A default-constructed address, which no text in the table produces, must not count as local
    // either.
    EXPECT_FALSE(lanAddress(ipAddr{}));
}

TEST(lanNetwork, containsNeighboursButNotItselfTheNetworkOrTheBroadcastAddress) {
    const struct {
        lanNetwork net;
        std::string_view address;
        bool inside;
    } cases[] = {
        {network("eth0", "192.168.1.23", 24), "192.168.1.40", true},
        {network("eth0", "192.168.1.23", 24), "192.168.1.1", true},
        {network("eth0", "192.168.1.23", 24), "192.168.1.254", true},
        {network("eth0", "192.168.1.23", 24), "192.168.1.23", false},
        {network("eth0", "192.168.1.23", 24), "192.168.1.0", false},
        {network("eth0", "192.168.1.23", 24), "192.168.1.255", false},
        {network("eth0", "192.168.1.23", 24), "192.168.2.40", false},
        {network("eth0", "192.168.1.23", 24), "::ffff:192.168.1.40", false},
        {network("eth0", "10.0.0.5", 30), "10.0.0.6", true},
        {network("eth0", "10.0.0.5", 30), "10.0.0.4", false},
        {network("eth0", "10.0.0.5", 30), "10.0.0.7", false},
        {network("eth0", "10.0.0.5", 30), "10.0.0.9", false},
        {network("wlan0", "172.20.1.2", 12), "172.31.255.254", true},
        {network("wlan0", "172.20.1.2", 12), "172.32.0.5", false},
        {network("wlan0", "172.20.1.2", 12), "172.16.0.0", false},
        {network("wlan0", "10.1.2.3", 8), "10.200.0.1", true},
        // A wide prefix takes in public addresses; only local-network ones count.
        {network("eth1", "10.1.2.3", 1), "100.64.1.1", false},
        {network("eth1", "10.1.2.3", 1), "10.9.9.9", true},
        // Networks that lanNetworks never yields still answer sensibly.
        {network("eth2", "192.168.5.5", 32), "192.168.5.5", false},
        {network("eth2", "192.168.5.4", 31), "192.168.5.5", false},
        {network("eth3", "100.64.0.1", 10), "100.64.0.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.net.prefix.text() + " contains " + std::string(c.address));
        EXPECT_EQ(c.net.contains(ip(c.address)), c.inside);
    }
}

// Each row is a walk over one entry, so the result holds either nothing or that entry. A /30 is
// the narrowest prefix kept, since it still has two host addresses between network and broadcast;
// a /31 and a /32 have none. The mapped row uses 120 bits because the IPv4 part starts after 96,
// which makes it the counterpart of a /24.
TEST(lanNetworks, keepsUpMulticastInterfacesWithPrivateIPv4AndPrefixOneToThirty) {
    const struct {
        const char* why;
        tailnet::interfaceAddress e;
        bool kept;
    } cases[] = {
        {"usable", entry("eth0", usable, "192.168.1.23", 24), true},
        {"down", entry("eth0", usable & ~IFF_UP, "192.168.1.23", 24), false},
        {"not multicast", entry("eth0", usable & ~IFF_MULTICAST, "192.168.1.23", 24), false},
        {"loopback", entry("lo", usable | IFF_LOOPBACK, "10.0.0.1", 8), false},
        {"point-to-point", entry("tun0", usable | IFF_POINTOPOINT, "10.8.0.2", 24), false},
        {"/30", entry("eth0", usable, "10.0.0.5", 30), true},
        {"/31", entry("eth0", usable, "10.0.0.4", 31), false},
        {"/32", entry("eth0", usable, "10.0.0.4", 32), false},
        {"/1", entry("eth0", usable, "10.0.0.4", 1), true},
        {"/0", entry("eth0", usable, "10.0.0.4", 0), false},
        {"public", entry("eth0", usable, "172.32.0.5", 16), false},
        {"shared address space", entry("eth0", usable, "100.64.1.1", 10), false},
        {"link-local", entry("eth0", usable, "169.254.3.4", 16), false},
        {"IPv6", entry("eth0", usable, "fd00::1", 64), false},
        {"IPv4-mapped", entry("eth0", usable, "::ffff:192.168.1.23", 120), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto got = lanNetworks(tableWalk({c.e}));
        if (!c.kept) {
            EXPECT_TRUE(got.empty());
            // Rejected rows end here, as there is no first element to inspect.
            continue;
        }
        // Stops the test before got[0] is read if the entry was dropped.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].iface.name, c.e.name);
        EXPECT_EQ(got[0].iface.flags, c.e.flags);
        // The own address stays as it is, host bits and all.
        EXPECT_EQ(got[0].prefix.addr, c.e.address);
        EXPECT_EQ(got[0].prefix.bits, c.e.prefixLength);
    }
}

TEST(lanNetworks, keepsTheFirstTwelveQualifyingPairsInWalkOrder) {
    std::vector<tailnet::interfaceAddress> table;
    std::vector<std::string> expected;
    for (int i = 1; i <= 13; ++i) {
        // Disqualified entries between the qualifying ones take no place.
        table.push_back(entry("lo", usable | IFF_LOOPBACK, "10.0.0.1", 8));
        table.push_back(entry("eth" + std::to_string(i % 3), usable, "10.0." + std::to_string(i) + ".9", 24));
        if (i <= 12) expected.push_back("10.0." + std::to_string(i) + ".9/24");
    }
    const auto got = lanNetworks(tableWalk(table));
    std::vector<std::string> texts;
    for (const auto& n : got) texts.push_back(n.prefix.text());
    // Comparing the whole list checks order and length together.
    EXPECT_EQ(texts, expected);
}

// The single entry would qualify on its own, so the empty result shows that a failed walk discards
// what it had already delivered.
TEST(lanNetworks, aWalkThatFailsYieldsNoNetworks) {
    EXPECT_TRUE(lanNetworks(tableWalk({entry("eth0", usable, "192.168.1.23", 24)}, true)).empty());
}

TEST(onLAN, asksEveryNetwork) {
    const std::vector<lanNetwork> nets{network("eth0", "192.168.1.23", 24), network("wlan0", "10.4.0.2", 16)};
    EXPECT_TRUE(onLAN(ip("192.168.1.40"), nets));
    EXPECT_TRUE(onLAN(ip("10.4.200.1"), nets));
    EXPECT_FALSE(onLAN(ip("10.5.0.1"), nets));
    EXPECT_FALSE(onLAN(ip("10.4.0.2"), nets));
    EXPECT_FALSE(onLAN(ip("192.168.1.40"), {}));
}

TEST(dialLan, refusesEndpointsThatAreNotThePhoneServiceOrNotOnTheNetwork) {
    const std::vector<lanNetwork> nets{network("eth0", "192.168.1.23", 24)};
    const struct {
        std::string_view endpoint;
        std::string_view message;
    } cases[] = {
        {"192.168.1.40:8080", invalidLocalEndpointMessage},
        {"192.168.1.40", invalidLocalEndpointMessage},
        {"192.168.1.40:", invalidLocalEndpointMessage},
        {"phone.local:47820", invalidLocalEndpointMessage},
        {"[192.168.1.40]:47820", invalidLocalEndpointMessage},
        {"", invalidLocalEndpointMessage},
        {"192.168.2.40:47820", outsideLocalNetworkMessage},
        {"192.168.1.23:47820", outsideLocalNetworkMessage},
        {"192.168.1.255:47820", outsideLocalNetworkMessage},
        {"[::ffff:192.168.1.40]:47820", outsideLocalNetworkMessage},
        {"[fd00::1]:47820", outsideLocalNetworkMessage},
        {"8.8.8.8:47820", outsideLocalNetworkMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto got = testing::runSync(dialLanOver(context::background(), std::string(c.endpoint), nets));
        ASSERT_FALSE(got.has_value());
        // The exact message matters, because a connection attempt that failed would also leave no
        // value.
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(dialLan, checksThePortBeforeLookingAtTheNetworks) {
    auto got = testing::runSync(dialLan(context::background(), "tcp", "192.168.1.40:8080"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), invalidLocalEndpointMessage);
}

}  // namespace
}  // namespace pelmora
