/*
 * Checks the decisions behind the tailnet task by calling its free functions directly on
 * hand-built values, with no node, hub or threads. A node status goes in, and out come either the
 * state map that is published or the filtered, sorted list of phones. Network change events are
 * judged by a separate yes-or-no function. The helpers build a status and a peer that pass by
 * default, so each case alters just the fields it is about.
 */
#include <gtest/gtest.h>

#include "core/tailnet/tailnet_task.h"

namespace pelmora::tailnet {
namespace {

ipAddr ip(const char* text) { return *ipAddr::parse(text); }

// Its user 7 matches the one in `phonePeer`, which makes those peers the user's own. It has no
// peers until a test sets them.
nodeStatus runningStatus() {
    nodeStatus s;
    s.BackendState = "Running";
    s.TailscaleIPs = {ip("100.100.1.1")};
    s.Self = selfStatus{.DNSName = "pelmora-ctl-linux.tail123.ts.net.", .UserID = 7, .Online = true, .Tags = {}};
    return s;
}

// Inactive by default, so it has no route. The address list is a parameter because the choice
// among several addresses is itself under test.
peerStatus phonePeer(std::string name, std::vector<ipAddr> ips) {
    return {.HostName = std::move(name),
            .UserID = 7,
            .AltSharerUserID = 0,
            .ShareeNode = false,
            .Tags = {},
            .TailscaleIPs = std::move(ips),
            .Online = true,
            .Active = false,
            .CurAddr = "",
            .PeerRelay = "",
            .Relay = ""};
}

// Two states depend on more than the backend's word. "NeedsLogin" counts only with an https URL;
// with an empty or http one the state stays "starting". "Running" needs an address as well, or it
// is "starting" too. The self name loses its trailing dot, so "box.tail.ts.net." becomes
// "box.tail.ts.net", and the given host name stands in when there is no DNS name or no self.
TEST(tailnetState, mapsTheBackendState) {
    struct {
        std::string backend, url;
        bool hasIPs, hasSelf;
        std::string dns;
        // Compared as a whole map, so an extra key fails the case as surely as a missing one.
        stateMap expected;
    } cases[] = {
        {"NeedsLogin", "https://login.example/a", false, false, "", {{"state", "needs_login"}, {"url", "https://login.example/a"}}},
        {"NeedsLogin", "", false, false, "", {{"state", "starting"}}},
        {"NeedsLogin", "http://login.example/a", false, false, "", {{"state", "starting"}}},
        {"NeedsMachineAuth", "", false, false, "", {{"state", "needs_approval"}}},
        {"Running", "", true, true, "box.tail.ts.net.", {{"state", "running"}, {"self", "box.tail.ts.net"}}},
        {"Running", "", true, true, "", {{"state", "running"}, {"self", "pelmora-ctl-linux-box"}}},
        {"Running", "", true, false, "", {{"state", "running"}, {"self", "pelmora-ctl-linux-box"}}},
        {"Running", "", false, true, "box.", {{"state", "starting"}}},
        {"Stopped", "", false, false, "", {{"state", "error"}}},
        {"Starting", "", false, false, "", {{"state", "starting"}}},
        {"", "", false, false, "", {{"state", "starting"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend + " " + c.url + " " + c.dns);
        nodeStatus s;
        s.BackendState = c.backend;
        s.AuthURL = c.url;
        // Without the flags the address list and the self entry stay unset, which is how the "no
        // address" and "no self" rows differ from the rest.
        if (c.hasIPs) s.TailscaleIPs = {ip("100.100.1.1")};
        if (c.hasSelf) s.Self = selfStatus{.DNSName = c.dns, .UserID = 1, .Online = true, .Tags = {}};
        EXPECT_EQ(tailnetState(s, "pelmora-ctl-linux-box"), c.expected);
    }
}

TEST(tailnetPhones, listsOnlyTheUsersOwnUntaggedPhones) {
    auto s = runningStatus();
    auto tagged = phonePeer("pelmora-tagged", {ip("100.64.0.9")});
    tagged.Tags = {"tag:server"};
    auto shared = phonePeer("pelmora-shared", {ip("100.64.0.10")});
    shared.ShareeNode = true;
    auto altSharer = phonePeer("pelmora-alt", {ip("100.64.0.11")});
    altSharer.AltSharerUserID = 9;
    auto otherUser = phonePeer("pelmora-other", {ip("100.64.0.12")});
    otherUser.UserID = 8;
    s.Peers = {
        phonePeer("pelmora-ctl-laptop", {ip("100.64.0.1")}),
        phonePeer("Pelmora-Phone", {ip("fd7a:115c:a1e0::2"), ip("100.101.102.103")}),
        phonePeer("pelmora", {ip("100.64.0.3")}),
        phonePeer("pelmora-v6", {ip("fd7a:115c:a1e0::4")}),
        phonePeer("pelmora-noaddr", {ip("192.168.1.5")}),
        phonePeer("pelmora-excluded", {ip("100.115.92.7")}),
        tagged, shared, altSharer, otherUser,
    };
    auto phones = tailnetPhones(s);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& p : phones) listed.emplace_back(p.Name, p.IP);
    // "Pelmora-Phone" lists its IPv6 address first but is shown with the IPv4 one, so IPv4 wins
    // whatever the order. "pelmora-v6" shows that IPv6 is used when there is nothing else.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"Pelmora-Phone", "100.101.102.103"}, {"pelmora-v6", "fd7a:115c:a1e0::4"}}));
}

// The first path that is set wins: CurAddr, then PeerRelay, then Relay. The second row sets all
// three and still gives "direct". The first row shows that an inactive peer has no route even with
// an address and a relay.
TEST(tailnetPhones, takesTheRouteFromTheActivePath) {
    struct {
        bool active;
        std::string cur, peerRelay, relay, route;
    } cases[] = {
        {false, "1.2.3.4:41641", "", "fra", ""},
        {true, "1.2.3.4:41641", "5.6.7.8:1", "fra", "direct"},
        {true, "", "5.6.7.8:1", "fra", "peerRelay"},
        {true, "", "", "fra", "derp"},
        {true, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        auto s = runningStatus();
        auto p = phonePeer("pelmora-a", {ip("100.64.0.5")});
        p.Active = c.active;
        p.CurAddr = c.cur;
        p.PeerRelay = c.peerRelay;
        p.Relay = c.relay;
        s.Peers = {p};
        auto phones = tailnetPhones(s);
        // The peer is listed in every row, even without a route; asserting the size also guards
        // the indexing below.
        ASSERT_EQ(phones.size(), 1u);
        EXPECT_EQ(phones[0].Route, c.route);
        EXPECT_TRUE(phones[0].Online);
    }
}

// Upper case sorts first by byte value, 'P' (0x50) before 'p' (0x70), so "Pelmora-Z" leads.
// Ignoring case would put it last.
TEST(tailnetPhones, sortsByNameBytes) {
    auto s = runningStatus();
    s.Peers = {phonePeer("pelmora-b", {ip("100.64.0.1")}), phonePeer("Pelmora-Z", {ip("100.64.0.2")}),
               phonePeer("pelmora-a", {ip("100.64.0.3")})};
    auto phones = tailnetPhones(s);
    ASSERT_EQ(phones.size(), 3u);
    EXPECT_EQ(phones[0].Name, "Pelmora-Z");
    EXPECT_EQ(phones[1].Name, "pelmora-a");
    EXPECT_EQ(phones[2].Name, "pelmora-b");
}

// The initial event never counts, even with every other field set. After that one changed field is
// enough, and a time jump must be above zero: 1 ns counts, while 0 s and -1 s do not.
TEST(networkChange, onlyRealChangesCount) {
    using namespace std::chrono_literals;
    EXPECT_FALSE(isRealNetworkChange({.initial = true, .defaultInterfaceChanged = true, .interfaceAddressesChanged = true, .timeJump = 1s}));
    EXPECT_FALSE(isRealNetworkChange({.initial = false, .defaultInterfaceChanged = false, .interfaceAddressesChanged = false, .timeJump = 0s}));
    EXPECT_FALSE(isRealNetworkChange({.initial = false, .defaultInterfaceChanged = false, .interfaceAddressesChanged = false, .timeJump = -1s}));
    EXPECT_TRUE(isRealNetworkChange({.initial = false, .defaultInterfaceChanged = true, .interfaceAddressesChanged = false, .timeJump = 0s}));
    EXPECT_TRUE(isRealNetworkChange({.initial = false, .defaultInterfaceChanged = false, .interfaceAddressesChanged = true, .timeJump = 0s}));
    EXPECT_TRUE(isRealNetworkChange({.initial = false, .defaultInterfaceChanged = false, .interfaceAddressesChanged = false, .timeJump = 1ns}));
}

}  // namespace
}  // namespace pelmora::tailnet
