// Discovery and local dialling for real, across a private link between two network
// namespaces: the simulated phone's mDNS responder (or the phone-sim executable) on the
// phone side, the core's browse, discovery task and dial on the core side.

#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/lan/discovery.h"
#include "core/hub/hub.h"
#include "core/tailnet/overlay_node.h"
#include "tests/phone_sim_paths.h"
#include "tests/support/certificates.h"
#include "tests/support/child_process.h"
#include "tests/support/netns_lab.h"
#include "tests/support/run_sync.h"
#include "tools/phone-sim/mdns_responder.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::netnsLab;
using testing::runInNetns;

// Both phone addresses fall in the /24 that the core side gets, so answers from either of them can
// be listed. The tests also spell these addresses out in dial endpoints, expected JSON and the
// expected prefix, so a change here has to be carried there as well.
constexpr const char* coreAddress = "10.231.7.1";
constexpr const char* phoneAddress = "10.231.7.2";
constexpr const char* secondPhoneAddress = "10.231.7.3";
// On the phone's link but outside the core's network.
constexpr const char* outsideAddress = "10.232.0.2";

// A phone namespace and a core namespace joined by a veth pair: the phone side has
// 10.231.7.2 and .3 and 10.232.0.2, the core side 10.231.7.1/24 and a route to
// 10.232.0.0/24 so that answers from there arrive (and are then refused by the browse).
class lanNetnsTest : public testing::netnsPairTest {
protected:
    void SetUp() override {
        linkPair("pm", {phoneAddress, secondPhoneAddress, outsideAddress}, coreAddress);
        // A skip or fatal failure inside linkPair returns from linkPair only. Without this check
        // the route would be added to a link that may not have been made.
        if (IsSkipped() || HasFatalFailure()) return;
        // The device name is the tag given to linkPair with "-core" after it; the first test
        // expects the same name from the interface walk.
        auto routed = lab.ip({"-n", coreNs, "route", "add", "10.232.0.0/24", "dev", "pm-core"});
        ASSERT_TRUE(routed.has_value()) << routed.error().message();
    }

    // Starts a responder on a thread inside the phone's namespace and hands it out to the test's
    // own thread. Sockets keep the namespace they were opened in, so it goes on answering there
    // after that thread has ended. A failure is recorded and leaves the pointer null, so callers
    // check it before they browse.
    std::unique_ptr<mdnsResponder> announce(mdnsResponderOptions options) {
        std::unique_ptr<mdnsResponder> responder;
        auto entered = runInNetns(phoneNs, [&] {
            auto started = mdnsResponder::start(options);
            if (!started) ADD_FAILURE() << started.error().message();
            else responder = std::move(*started);
        });
        EXPECT_TRUE(entered.has_value()) << entered.error().message();
        return responder;
    }

    // One browse of every local network the core side has.
    std::vector<phone> browseOnce() {
        // The interface walk and the browse share one stay in the core's namespace, since both see
        // only the networks of the thread they run on. Phones are kept in the order they are
        // reported and duplicates are not removed, so a caller that checks the size also checks
        // that a phone was reported once.
        std::vector<phone> found;
        auto entered = runInNetns(coreNs, [&] {
            const auto networks = lanNetworks();
            // Loopback is up in the namespace as well, so a count of one also shows that it was
            // passed over.
            EXPECT_EQ(networks.size(), 1u);
            for (const auto& n : networks)
                testing::runSync(browseLan(context::background(), n, [&](const phone& p) { found.push_back(p); }));
        });
        EXPECT_TRUE(entered.has_value()) << entered.error().message();
        return found;
    }
};

// A set makes the comparison independent of which responder answered first.
std::set<std::string> namesOf(const std::vector<phone>& phones) {
    std::set<std::string> names;
    for (const auto& p : phones) names.insert(p.Name);
    return names;
}

TEST_F(lanNetnsTest, theCoreSideSeesOneNetworkAndFindsTheAnnouncedPhone) {
    // An ASSERT inside the lambda leaves the lambda only; the rest of the test still runs after
    // it.
    runInNetns(coreNs, [] {
        const auto networks = lanNetworks();
        ASSERT_EQ(networks.size(), 1u);
        EXPECT_EQ(networks[0].iface.name, "pm-core");
        EXPECT_EQ(networks[0].iface.index, ::if_nametoindex("pm-core"));
        EXPECT_NE(networks[0].iface.index, 0u);
        EXPECT_EQ(networks[0].prefix.text(), "10.231.7.1/24");
        EXPECT_TRUE(onLAN(*ipAddr::parse(phoneAddress)));
        EXPECT_FALSE(onLAN(*ipAddr::parse(outsideAddress)));
    }).value();

    auto responder = announce({.address = phoneAddress, .instance = "Pixel 8"});
    ASSERT_TRUE(responder);
    const auto found = browseOnce();
    ASSERT_EQ(found.size(), 1u);
    // Discovery fills the name, address, online flag and route; the last three fields stay empty
    // for a phone that is not paired.
    EXPECT_EQ(found[0], (phone{"Pixel 8", phoneAddress, true, "lan", "", "", ""}));
    EXPECT_GE(responder->answered(), 1u);
}

TEST_F(lanNetnsTest, answersThatBreakARuleAddNoPhone) {
    using placement = mdnsResponderOptions::placement;
    // Each variant departs from the proper answer in one point, so a failing case names the rule
    // concerned. A TTL of 0 is how mDNS withdraws a record, and mDNS answers come from port 5353,
    // so 5354 is a foreign source. The variants use .3 or the outside address because the control
    // phone already holds .2.
    const struct {
        const char* why;
        mdnsResponderOptions variant;
        bool counts;
    } cases[] = {
        {"a proper answer", {.address = secondPhoneAddress, .instance = "Variant"}, true},
        {"records only in the additional section",
         {.address = secondPhoneAddress, .instance = "Variant", .records = placement::additionalOnly}, true},
        {"TTL 0", {.address = secondPhoneAddress, .instance = "Variant", .ttl = 0}, false},
        {"another service port", {.address = secondPhoneAddress, .instance = "Variant", .servicePort = 8080}, false},
        {"records only in the authority section",
         {.address = secondPhoneAddress, .instance = "Variant", .records = placement::authorityOnly}, false},
        {"another source port", {.address = secondPhoneAddress, .instance = "Variant", .sourcePort = 5354}, false},
        {"an address outside the network", {.address = outsideAddress, .instance = "Variant"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A well-behaved phone answers beside the variant, so an empty browse cannot
        // pass for a refusal.
        auto control = announce({.address = phoneAddress, .instance = "Control"});
        // Both responders belong to this round. The instance name "Variant" is the same in each
        // case, so one kept beyond its round could be taken for the next variant.
        auto variant = announce(c.variant);
        ASSERT_TRUE(control && variant);
        const auto names = namesOf(browseOnce());
        const std::set<std::string> expected =
            c.counts ? std::set<std::string>{"Control", "Variant"} : std::set<std::string>{"Control"};
        EXPECT_EQ(names, expected);
        // Together with the name check this separates an answer that was sent and refused from a
        // variant that never sent one.
        EXPECT_GE(variant->answered(), 1u) << "the variant was asked and answered";
    }
}

TEST_F(lanNetnsTest, theDiscoveryTaskListsThePhoneUntilFifteenSecondsAfterItFellSilent) {
    auto responder = announce({.address = phoneAddress, .instance = "Pixel 8"});
    ASSERT_TRUE(responder);

    // The hub can read its clock on the io thread while this thread moves the skew, hence the
    // atomic.
    std::atomic<std::int64_t> skew{0};
    std::atomic<std::uint64_t> lastRevision{0};
    std::string listedWhileAnswering, listedAfterSilence, listedAfterLifetime;
    auto entered = runInNetns(coreNs, [&] {
        asio::io_context io;
        // The hub's time is the real clock plus the skew, which lets the test pass the lifetime
        // with one store and no real wait of fifteen seconds.
        hub h("1.0.0", io.get_executor(), [&] { return hub::clock::now() + std::chrono::nanoseconds(skew.load()); });
        auto [ctx, cancel] = context::withCancel(context::background());
        // The short pause keeps the cycles close together, as the test waits for several of them.
        // The future is how this thread learns that the coroutine has ended.
        auto task = asio::co_spawn(io, discoverLan(ctx, h, {.pause = 20ms}), asio::use_future);
        // Started from the thread that is already in the core's namespace, so it inherits that
        // namespace and discovery's sockets open on the link to the phone.
        std::thread io_thread([&] { io.run(); });

        auto revision = [&] { return boost::json::parse(h.snapshot()).at("revision").to_number<std::uint64_t>(); };
        auto phones = [&] { return boost::json::serialize(boost::json::parse(h.snapshot()).at("phones")); };
        // Counts discovery cycles by the snapshot's revision, which therefore has to rise even
        // when the list stays the same. From revision 3, waitCycles(2) waits for 5. After 2000
        // sleeps of 10 ms, about twenty seconds, it gives up without recording a failure; the
        // checks at the end of the test then show it.
        auto waitCycles = [&](std::uint64_t n) {
            const auto target = revision() + n;
            for (int i = 0; i < 2000 && revision() < target; ++i) std::this_thread::sleep_for(10ms);
        };
        for (int i = 0; i < 2000 && phones() == "[]"; ++i) std::this_thread::sleep_for(10ms);
        listedWhileAnswering = phones();

        responder->stop();
        // Two whole cycles after the silence, so no answer is still on its way.
        waitCycles(2);
        listedAfterSilence = phones();
        // The last sighting is already a little old, so moving the clock by exactly one lifetime
        // puts it past the limit. One more cycle is awaited before the list is read again.
        skew = std::chrono::nanoseconds(hub::lanLifetime).count();
        waitCycles(1);
        listedAfterLifetime = phones();
        lastRevision = revision();

        // The order matters: cancelling lets the coroutine finish while the io thread still runs
        // the loop, the wait sees it end, and the join returns once the loop has no work left. The
        // hub, the context and the loop are locals of this lambda, so both have to be over before
        // it returns.
        cancel();
        task.wait();
        io_thread.join();
    });
    ASSERT_TRUE(entered.has_value()) << entered.error().message();
    const std::string listed = R"([{"name":"Pixel 8","ip":"10.231.7.2","online":true,"route":"lan"}])";
    EXPECT_EQ(listedWhileAnswering, listed);
    EXPECT_EQ(listedAfterSilence, listed);
    EXPECT_EQ(listedAfterLifetime, "[]");
    // At least one revision to list the phone, two after the silence and one after the clock moved
    // make four.
    EXPECT_GE(lastRevision.load(), 4u);
}

TEST_F(lanNetnsTest, thePhoneSimExecutableAnnouncesItselfAndIsDialledOverTheLocalNetwork) {
    testing::tempDir keys;
    // The ip tool starts the simulator inside the phone's namespace as a process of its own, so
    // nothing but the network and its standard streams connects it with the test.
    auto sim = testing::childProcess::start({netnsLab::ipTool(), "netns", "exec", phoneNs, PELMORA_PHONE_SIM_BINARY,
                                             "-key-dir", keys.file("keys"), "-listen", phoneAddress, "-mdns",
                                             "-name", "Pixel 8"});
    const auto line = sim.readLine(20s);
    ASSERT_TRUE(line.has_value()) << sim.readStderr(1s);
    std::smatch m;
    // The simulator states its pin as 64 lower-case hex digits. It is captured here to be compared
    // with the key seen in the TLS handshake further down.
    ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"re("pin":"([0-9a-f]{64})","port":47820)re"))) << *line;
    const std::string pin = m[1];

    const auto found = browseOnce();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Name, "Pixel 8");
    EXPECT_EQ(found[0].IP, phoneAddress);

    std::string local, remote, presented;
    std::vector<std::string> refusals;
    auto entered = runInNetns(coreNs, [&] {
        asio::io_context io;
        // The loop is declared outside the helper because the connected socket stays bound to it
        // and is used after the dial has returned.
        auto dial = [&](std::string endpoint) {
            return testing::runSync(io, dialLan(context::background(), "tcp", std::move(endpoint)));
        };
        auto connected = dial(std::string(phoneAddress) + ":47820");
        if (!connected) {
            ADD_FAILURE() << connected.error().message();
            return;
        }
        local = connected->local_endpoint().address().to_string();
        remote = connected->remote_endpoint().address().to_string() + ":" +
                 std::to_string(connected->remote_endpoint().port());
        // The phone's own TLS service is at the other end.
        asio::ssl::context tls(asio::ssl::context::tls_client);
        // The stream only refers to the socket, so `connected` has to outlive it. No verify mode
        // is set, so the handshake accepts whatever certificate is presented, and the comparison
        // with the pin decides afterwards. If the handshake fails, `presented` stays empty and
        // that comparison fails.
        asio::ssl::stream<asio::ip::tcp::socket&> stream(*connected, tls);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::client, ec);
        if (!ec) presented = testing::presentedPin(stream.native_handle());
        for (const char* endpoint : {"10.231.7.2:8080", "10.231.8.9:47820", "10.232.0.2:47820", "10.231.7.9:47820"}) {
            auto refused = dial(endpoint);
            refusals.push_back(refused ? "connected" : refused.error().message());
        }
    });
    ASSERT_TRUE(entered.has_value()) << entered.error().message();
    EXPECT_EQ(local, coreAddress);
    EXPECT_EQ(remote, "10.231.7.2:47820");
    EXPECT_EQ(presented, pin);
    const std::vector<std::string> expected{invalidLocalEndpointMessage, outsideLocalNetworkMessage,
                                            outsideLocalNetworkMessage, outsideLocalNetworkMessage};
    EXPECT_EQ(refusals, expected);
    // Closing its input is the signal for the simulator to end, and it has to do so by itself with
    // status 0.
    sim.closeStdin();
    EXPECT_EQ(sim.wait(10s), 0);
}

// The interface walk itself, on interfaces of every kind the rules name.
TEST(lanNetworksNetns, theRealWalkKeepsOnlyUsableInterfacesAndAtMostTwelvePairs) {
    if (auto why = netnsLab::unavailable()) GTEST_SKIP() << "needs network namespaces: " << *why;
    netnsLab lab;
    auto made = lab.make("walk");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const std::string ns = *made;
    std::vector<std::vector<std::string>> steps = {
        {"-n", ns, "addr", "add", "10.0.0.1/8", "dev", "lo"},
        {"-n", ns, "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
        {"-n", ns, "link", "add", "down0", "type", "veth", "peer", "name", "down1"},
        {"-n", ns, "link", "add", "nomc0", "type", "veth", "peer", "name", "nomc1"},
        {"-n", ns, "tuntap", "add", "dev", "ptp0", "mode", "tun"},
        {"-n", ns, "link", "set", "nomc0", "multicast", "off"},
        {"-n", ns, "addr", "add", "192.168.10.1/24", "dev", "up0"},
        {"-n", ns, "addr", "add", "192.168.14.1/31", "dev", "up0"},
        {"-n", ns, "addr", "add", "192.168.15.1/32", "dev", "up0"},
        {"-n", ns, "addr", "add", "172.32.0.5/24", "dev", "up0"},
        {"-n", ns, "addr", "add", "100.64.1.1/10", "dev", "up0"},
        {"-n", ns, "addr", "add", "192.168.11.1/24", "dev", "down0"},
        {"-n", ns, "addr", "add", "192.168.12.1/24", "dev", "nomc0"},
        {"-n", ns, "addr", "add", "192.168.13.1/24", "dev", "ptp0"},
    };
    // These thirteen and the one good address on up0 make fourteen usable pairs, two more than may
    // be kept.
    for (int k = 1; k <= 13; ++k)
        steps.push_back({"-n", ns, "addr", "add", "10.1." + std::to_string(k) + ".1/24", "dev", "up1"});
    // down0 is left out, which is what disqualifies its address. A veth end has carrier only while
    // its peer is up, so raising nomc1 as well leaves the missing multicast as the reason for
    // refusing nomc0.
    for (const char* dev : {"up0", "up1", "nomc0", "nomc1", "ptp0", "down1"})
        steps.push_back({"-n", ns, "link", "set", dev, "up"});
    auto configured = lab.ipSteps(steps);
    ASSERT_TRUE(configured.has_value()) << configured.error().message();

    std::set<std::string> qualifying{"up0 192.168.10.1/24"};
    for (int k = 1; k <= 13; ++k) qualifying.insert("up1 10.1." + std::to_string(k) + ".1/24");
    std::vector<std::string> walkOrder, kept;
    std::vector<bool> indexed;
    // The expected order is taken from the interface walk itself, filtered to the pairs that
    // should qualify, so the test does not depend on the order in which the system lists
    // addresses.
    runInNetns(ns, [&] {
        (void)tailnet::forEachInterface([&](const tailnet::interfaceAddress& e) {
            const std::string pair = e.name + " " + e.address.text() + "/" + std::to_string(e.prefixLength);
            if (qualifying.contains(pair)) walkOrder.push_back(pair);
        });
        for (const auto& n : lanNetworks()) {
            kept.push_back(n.iface.name + " " + n.prefix.text());
            indexed.push_back(n.iface.index != 0 && n.iface.index == ::if_nametoindex(n.iface.name.c_str()));
        }
    }).value();
    ASSERT_EQ(walkOrder.size(), 14u);
    // The limit keeps the first pairs of the walk: fourteen are cut to twelve here, and the
    // comparison then checks both the choice and the order.
    walkOrder.resize(maxLANNetworks);
    EXPECT_EQ(kept, walkOrder);
    EXPECT_EQ(indexed, std::vector<bool>(kept.size(), true));
}

}  // namespace
}  // namespace pelmora
