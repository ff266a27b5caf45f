// Route changes on loopback (the tailnet through the simulated node, accountless links
// through simulated links, one phone answering on several addresses), the ranking of
// their candidates, path-probe admission with an injected clock, and the direct-path
// probe with scripted pings.

#include <gtest/gtest.h>

#include <deque>

#include <boost/beast/websocket.hpp>

#include "core/base/random.h"
#include "core/devices/routes.h"
#include "core/hub/phone.h"
#include "tests/api/api_world.h"
#include "tests/support/child_process.h"
#include "tests/support/run_sync.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::apiWorld;
using namespace std::chrono_literals;

using testing::eventually;

// The answer when no route change was run at all. A change that ran and kept the route answers the
// current host with false instead.
const std::pair<std::string, bool> unmoved{"", false};

// The last address in the loop is listed, mapped and pinned and lacks only an open proxy, so it
// shows that a pin alone is not enough. The dial count then proves that none of the addresses was
// probed.
TEST(reroute, answersEmptyForAddressesWithoutProxyOrPin) {
    apiWorld world;
    auto& sim = world.startPhone("pixel");
    world.mapOverlay(testing::tailnetIP, sim.port());
    world.listOnTailnet({testing::tailnetIP});
    // Pinned, but no proxy is open.
    world.trust(testing::tailnetIP, sim.pin());
    for (const std::string ip : {"", "not an address", "8.8.8.8", "100.101.102.200", testing::tailnetIP}) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(world.reroute(ip), unmoved);
    }
    EXPECT_EQ(world.node->dialCalls(), 0);
}

// The test takes the proxy's route lock itself, which stands for a change in progress without any
// timing. The call must return instead of waiting for the lock; if it waited, this thread would
// block itself.
TEST(reroute, aRouteChangeUnderWayMakesASecondAnswerAtOnce) {
    apiWorld world;
    world.startPhoneAnsweringAtItsSecondAddress();
    ASSERT_TRUE(world.set->open(testing::tailnetIP, "pixel").has_value());
    auto p = world.set->proxyFor(testing::tailnetIP);
    ASSERT_NE(p, nullptr);

    // Held as a running route change holds it.
    ASSERT_TRUE(p->routeMu.try_lock());
    EXPECT_EQ(world.reroute(testing::tailnetIP), unmoved);
    EXPECT_EQ(world.node->dialCalls(), 0) << "the second change probed nothing";
    // With the lock free, the very same call moves the phone, so the lock was the only reason for
    // the first answer.
    p->routeMu.unlock();
    EXPECT_EQ(world.reroute(testing::tailnetIP), (std::pair<std::string, bool>{testing::otherTailnetIP, true}));
}

// All three addresses are listed and trusted with the phone's pin, so nothing but the key
// presented when an address is probed can tell them apart.
TEST(reroute, anAddressPresentingAnotherKeyIsNeverChosen) {
    apiWorld world;
    auto& sim = world.startPhone("pixel");
    auto& impostor = world.startPhone("impostor");
    // The phone answers on two tailnet addresses; a third lists the same pin but
    // presents another key.
    const std::string third = "100.101.102.105";
    // The address trusted with the phone's pin leads to the impostor's port. Opening the proxy
    // still succeeds below; it is the route change that turns the address down.
    world.mapOverlay(testing::tailnetIP, impostor.port());
    // Port 0 lets the system pick a free port, and the listener returns the one it got for the
    // mapping below.
    auto extra = sim.addListener("127.0.0.2", 0);
    ASSERT_TRUE(extra.has_value()) << extra.error().message();
    world.mapOverlay(testing::otherTailnetIP, sim.port());
    world.mapOverlay(third, *extra);
    world.listOnTailnet({testing::tailnetIP, testing::otherTailnetIP, third});
    for (const auto& ip : {std::string(testing::tailnetIP), std::string(testing::otherTailnetIP), third})
        world.trust(ip, sim.pin());
    ASSERT_TRUE(world.set->open(testing::tailnetIP, "pixel").has_value());

    // The current address (another key now) is refused; of the two that match, the
    // first in address order wins.
    EXPECT_EQ(world.reroute(testing::tailnetIP), (std::pair<std::string, bool>{testing::otherTailnetIP, true}));
    // A second change stays: the current target ranks first and answers.
    EXPECT_EQ(world.reroute(testing::tailnetIP), (std::pair<std::string, bool>{testing::otherTailnetIP, false}));
}

// Both addresses carry the same pin and the tailnet one is listed and reachable, so it would
// qualify by every other rule. What rules it out is the address the phone was opened by.
TEST(reroute, aPhoneOpenedByItsAccountlessAddressNeverMovesToTheTailnet) {
    apiWorld world;
    auto& sim = world.startPhone("pixel");
    auto link = sim.addListener("127.0.0.3", 0);
    ASSERT_TRUE(link.has_value()) << link.error().message();
    world.mapAccountless(testing::accountlessIP, *link);
    world.mapOverlay(testing::tailnetIP, sim.port());
    world.listOnTailnet({testing::tailnetIP});
    world.listAccountless(testing::accountlessIP);
    world.trust(testing::tailnetIP, sim.pin());
    world.trust(testing::accountlessIP, sim.pin());
    ASSERT_TRUE(world.set->open(testing::accountlessIP, "pixel").has_value());

    EXPECT_EQ(world.reroute(testing::accountlessIP),
              (std::pair<std::string, bool>{testing::accountlessIP, false}));
    EXPECT_EQ(world.node->dialCalls(), 0) << "the tailnet address was never probed";

    // Through the API: the connect of an accountless phone runs a route change and
    // answers its own address.
    const auto res = world.post("/api/connect", R"({"ip":"fd58:2f32:835b:4ff2::7"})");
    ASSERT_EQ(res.result_int(), 200u) << res.body();
    EXPECT_TRUE(res.body().ends_with(R"("endpoint":"fd58:2f32:835b:4ff2::7"})" "\n")) << res.body();
    // The count runs from the start of the world, so it covers the direct route change and the one
    // made through the API.
    EXPECT_EQ(world.node->dialCalls(), 0);
}

// One pinned tailnet phone whose pings are answered by script. Spacing is measured on a clock that
// the tests advance by hand, while probes and the watcher run in the background, so their effects
// have to be awaited with `eventually`.
class pathProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 12 seconds pass only through `advanceClock`. The watcher's 20 ms are real time,
        // which lets it ask several times during a short sleep.
        world = std::make_unique<apiWorld>(testing::apiWorldOptions{.probeSpacing = 12s, .watchInterval = 20ms});
        auto& sim = world->startPhone("pixel");
        world->mapOverlay(testing::tailnetIP, sim.port());
        world->trust(testing::tailnetIP, sim.pin());
        // No error text and an endpoint make this a direct answer, and a probe ends at its first
        // direct answer.
        world->node->setPingResult(*ipAddr::parse(testing::tailnetIP), {"", "127.0.0.1:41641", 0});
    }

    // Because each probe here ends after one ping, this number is also the number of probes
    // started. That would no longer hold with a relayed answer, which makes a probe ping again.
    int pings() { return world->node->pingCalls(*ipAddr::parse(testing::tailnetIP)); }

    // Also reuses a proxy that is already open, and either way the open asks for a probe. Failure
    // is reported as null because a gtest ASSERT cannot be used in a function that returns a
    // value.
    std::shared_ptr<proxy> openProxy() {
        auto opened = world->set->open(testing::tailnetIP, "pixel");
        if (!opened) return nullptr;
        return world->set->proxyFor(testing::tailnetIP);
    }

    std::unique_ptr<apiWorld> world;
};

// The first probe is at 0 s and the next is allowed after 12 s: at 11 s it is refused, and at 11 +
// 2 = 13 s it is admitted. Forcing lifts the spacing but still needs an active websocket.
TEST_F(pathProbeTest, unforcedProbesAreSpacedAndForcedOnesNeedAWebsocket) {
    auto p = openProxy();  // the open asks for the first probe
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(eventually([&] { return pings() == 1; }));
    EXPECT_FALSE(p->probePath(false)) << "within the spacing";
    ASSERT_NE(openProxy(), nullptr);  // a reuse asks again, also too early
    EXPECT_FALSE(p->probePath(true)) << "forced, but no websocket";
    // Without a websocket this must not start a probe either. If it did, the ping counts at the
    // end would be too high.
    world->set->networkChanged();
    world->advanceClock(11s);
    EXPECT_FALSE(p->probePath(false));
    world->advanceClock(2s);
    // Admitted as soon as the first probe has finished.
    ASSERT_TRUE(eventually([&] { return p->probePath(false); }));
    // `probePath` only tells whether a probe was admitted; the ping itself follows in the
    // background.
    ASSERT_TRUE(eventually([&] { return pings() == 2; }));
    EXPECT_FALSE(p->probePath(false)) << "the probe moved the next one on";
    EXPECT_EQ(pings(), 2);
}

// Walks a websocket from its handshake to its close: the watcher probes when the spacing allows
// it, a network change forces a probe early, and the close ends the right to force.
TEST_F(pathProbeTest, aWebsocketIsWatchedAndAllowsForcedProbes) {
    auto p = openProxy();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(eventually([&] { return pings() == 1; }));
    // Opened again to get the port and a code for signing in. This asks for a probe too, but
    // within the spacing, so the count stays at one.
    auto opened = world->set->open(testing::tailnetIP, "pixel");
    ASSERT_TRUE(opened.has_value());
    const auto auth = testing::fetchProxy(opened->port, "/_pm_auth?k=" + opened->code);
    const std::string setCookie(auth[beast::http::field::set_cookie]);
    // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b". Without a
    // semicolon, find returns npos and the whole text is kept.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), opened->port});
    // The stream only refers to the socket, so the socket must be declared first and outlive it.
    beast::websocket::stream<asio::ip::tcp::socket&> ws(socket);
    // Adds the cookie to the upgrade request, so it has to be set before the handshake.
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
        req.set(beast::http::field::cookie, cookie);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(opened->port), "/ws");
    ASSERT_TRUE(eventually([&] { return p->activeWebsockets() == 1; }));

    // The watcher keeps asking; with the clock still, every ask is too early.
    std::this_thread::sleep_for(100ms);
    // The sleep spans several rounds of the watcher, so a count of one shows that its asks were
    // refused and not merely that none had come yet.
    EXPECT_EQ(pings(), 1);
    world->advanceClock(13s);
    ASSERT_TRUE(eventually([&] { return pings() == 2; })) << "the watcher probed once the spacing passed";

    // A network change forces a probe before the spacing has passed. It is refused
    // while the watcher's probe still runs, and once admitted the next is refused
    // while it runs, so this starts exactly one.
    ASSERT_TRUE(eventually([&] {
        // Asks again on each poll, because a request made while a probe runs is dropped. The check
        // for 2 stops the asking once the third ping is counted.
        if (pings() == 2) world->set->networkChanged();
        return pings() == 3;
    }));

    ws.close(beast::websocket::close_code::normal);
    // The proxy notices the close a little later. Without this wait, the forced probe below might
    // still find an active websocket and be admitted.
    ASSERT_TRUE(eventually([&] { return p->activeWebsockets() == 0; }));
    // Moves past the spacing, so that being too early cannot be what refuses the next probe.
    world->advanceClock(13s);
    EXPECT_FALSE(p->probePath(true)) << "the websocket has ended";
}

TEST_F(pathProbeTest, aRunningProbeAdmitsNoOther) {
    // Must be set before the proxy is opened, since the open starts the probe that is meant to
    // hang.
    world->node->setPingFault(*ipAddr::parse(testing::tailnetIP), {tailnet::faultMode::hang, ""});
    auto p = openProxy();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(eventually([&] { return pings() == 1; }));
    // 13 s is beyond the 12 s spacing, which leaves the running probe as the only reason for the
    // refusal.
    world->advanceClock(13s);
    EXPECT_FALSE(p->probePath(false)) << "the first probe still runs";
}

phone listedPhone(std::string ip, std::string route, bool online = true) {
    return phone{"p", std::move(ip), online, std::move(route), "", "", ""};
}

// Returns the hosts in the order in which they were ranked, so callers compare order as well as
// content. The port is checked here for each target and the tables need not repeat it.
std::vector<std::string> candidateHosts(const std::vector<phone>& listed, const std::string& currentHost,
                                        const std::map<std::string, std::string>& pins, const std::string& phonePin,
                                        const std::string& requested) {
    std::vector<std::string> hosts;
    for (const auto& target : routeCandidates(listed, currentHost, pins, phonePin, requested)) {
        EXPECT_EQ(target.port, phonePort);
        hosts.push_back(target.host());
    }
    return hosts;
}

// Calls the ranking directly, without proxies or probes. The inputs that are easy to mix up are
// the current host, where the proxy points now, and the requested address, by which the phone was
// opened; they differ once a phone has moved.
TEST(routeCandidates, ranksLocalRoutesFirstThenTheCurrentHostAndKeepsOnlyThePhonesPin) {
    const std::string pin(64, 'a');
    const std::string otherPin(64, 'b');
    const std::string t1 = "100.64.0.1", t2 = "100.64.0.2", t3 = "100.64.0.3";
    const std::string l1 = "192.168.1.20", l2 = "192.168.1.21", lost = "192.168.1.30";
    const std::string link = "fd58:2f32:835b:4ff2::7";
    struct testCase {
        const char* name;
        std::vector<phone> listed;
        std::string currentHost;
        std::map<std::string, std::string> pins;
        // Decides which networks the phone may move to: a phone requested by its accountless
        // address gets no tailnet candidates, even if their pin matches.
        std::string requested;
        std::vector<std::string> expected;
    };
    // In the first case the list order is t2, t1, l1. The local l1 goes first, then t1 as the
    // current host although it is relayed and t2 is direct, then t2. Direct and relayed entries
    // rank alike otherwise, as the third case shows by keeping t3 before t2. For the phone opened
    // by its link, the link itself is absent from the result, yet a route change still answers it,
    // as the reroute test for that address shows.
    const std::vector<testCase> cases = {
        {"a local route before the current tailnet host, and that before the other tailnet hosts",
         {listedPhone(t2, "direct"), listedPhone(t1, "derp"), listedPhone(l1, "lan")},
         t1,
         {{t1, pin}, {t2, pin}, {l1, pin}},
         t1,
         {l1, t1, t2}},
        {"the current local host before the other local hosts",
         {listedPhone(l2, "lan"), listedPhone(t1, "direct"), listedPhone(l1, "lan")},
         l1,
         {{t1, pin}, {l1, pin}, {l2, pin}},
         t1,
         {l1, l2, t1}},
        {"equal ranks keep the list's order",
         {listedPhone(t3, "direct"), listedPhone(t2, "derp")},
         t1,
         {{t1, pin}, {t2, pin}, {t3, pin}},
         t1,
         {t3, t2}},
        {"offline entries and addresses with another pin or none are left out",
         {listedPhone(l1, "lan", false), listedPhone(t2, "direct"), listedPhone(t3, "direct"), listedPhone(t1, "direct")},
         t1,
         {{t1, pin}, {t2, otherPin}, {l1, pin}},
         t1,
         {t1}},
        {"the current host without the phone's pin is not probed",
         {listedPhone(t1, "direct"), listedPhone(t2, "direct")},
         t1,
         {{t1, otherPin}, {t2, pin}},
         t1,
         {t2}},
        {"an entry that is no phone address is left out",
         {listedPhone("8.8.8.8", "direct"), listedPhone(t1, "direct")},
         t1,
         {{"8.8.8.8", pin}, {t1, pin}},
         t1,
         {t1}},
        {"a local current host that discovery lost stays a candidate",
         {listedPhone(t1, "direct")},
         lost,
         {{t1, pin}, {lost, pin}},
         t1,
         {lost, t1}},
        {"a local current host listed offline counts as online",
         {listedPhone(lost, "lan", false), listedPhone(t1, "direct")},
         lost,
         {{t1, pin}, {lost, pin}},
         t1,
         {lost, t1}},
        {"a tailnet current host that is not listed is not added",
         {listedPhone(t2, "direct")},
         t1,
         {{t1, pin}, {t2, pin}},
         t1,
         {t2}},
        {"a phone opened by its accountless address moves only to the local network",
         {listedPhone(t1, "direct"), listedPhone(link, "accountless"), listedPhone(l1, "lan")},
         link,
         {{t1, pin}, {link, pin}, {l1, pin}},
         link,
         {l1}},
        {"a phone opened by its tailnet address may also move to its link",
         {listedPhone(link, "accountless"), listedPhone(t1, "direct"), listedPhone(l1, "lan")},
         t1,
         {{t1, pin}, {link, pin}, {l1, pin}},
         t1,
         {l1, t1, link}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(candidateHosts(c.listed, c.currentHost, c.pins, pin, c.requested), c.expected);
    }
}

// The local entry is added last and the current host is fifth, so cutting the list before ranking
// it would lose the best route. 15 entries qualify and 12 are kept.
TEST(routeCandidates, keepsAtMostTwelveAndTheBestOfThem) {
    const std::string pin(64, 'a');
    std::vector<phone> listed;
    std::map<std::string, std::string> pins;
    for (int i = 1; i <= 14; ++i) {
        const std::string ip = "100.64.0." + std::to_string(i);
        listed.push_back(listedPhone(ip, "direct"));
        pins[ip] = pin;
    }
    listed.push_back(listedPhone("192.168.1.20", "lan"));
    pins["192.168.1.20"] = pin;

    std::vector<std::string> expected{"192.168.1.20", "100.64.0.5"};
    // After the local address and .5 there is room for ten more: .1 to .4 and .6 to .11. The
    // addresses .12, .13 and .14 fall away.
    for (int i = 1; i <= 14 && expected.size() < maxRouteCandidates; ++i)
        if (i != 5) expected.push_back("100.64.0." + std::to_string(i));
    // Guards the test's own data: should the limit grow beyond the 15 entries, the list could no
    // longer fill it and the cut would go untested.
    ASSERT_EQ(expected.size(), maxRouteCandidates);
    EXPECT_EQ(candidateHosts(listed, "100.64.0.5", pins, pin, "100.64.0.5"), expected);
}

// A scripted ping: each call takes the next answer; an empty optional hangs until
// the ping's own bound ends it.
struct scriptedPing {
    // Three kinds of failure can be scripted: an empty optional hangs, an unexpected error is a
    // ping that failed, and a result with an error text is a ping that came back without success.
    std::deque<std::optional<result<tailnet::pingResult>>> answers;
    int calls = 0;

    // The operation refers to this object, so the object must stay in place for as long as the
    // operation is in use.
    pingOperation op() {
        return [this](context ctx) -> asio::awaitable<result<tailnet::pingResult>> {
            ++calls;
            // Once the script is used up, each further call reports an error text. That counts as
            // no answer, so the probe carries on until its context ends.
            if (answers.empty()) co_return tailnet::pingResult{"no answer", "", 0};
            // Moved out before the pop, which destroys the front element.
            auto next = std::move(answers.front());
            answers.pop_front();
            if (!next) {
                // Waits on the context handed to this one call. When that ends, the call returns
                // as a failed ping and the probe can go on to the next answer.
                co_await waitDone(ctx);
                co_return std::unexpected(contextError(ctx));
            }
            co_return *next;
        };
    }
};

// A direct answer ends the probe at once. A relayed one is only remembered and becomes the result
// if no direct answer comes before the context ends; with neither, the result is empty.
TEST(probeDirectPath, answersDirectAtOnceAndRemembersARelay) {
    const tailnet::pingResult direct{"", "192.0.2.1:41641", 0};
    const tailnet::pingResult relayed{"", "", 7};
    // Carries the same endpoint as the direct answer, so it shows that an error text outweighs an
    // endpoint.
    const tailnet::pingResult failed{"timeout", "192.0.2.1:41641", 0};
    struct testCase {
        const char* name;
        std::vector<std::optional<result<tailnet::pingResult>>> answers;
        std::string expected;
        int calls;  // -1: until the context ends
    };
    const std::vector<testCase> cases = {
        {"direct first", {direct, relayed}, "direct", 1},
        {"relay, then direct", {relayed, relayed, direct}, "direct", 3},
        {"relay only", {relayed}, "derp", -1},
        {"an error text is no answer", {failed}, "", -1},
        {"a failed ping is no answer", {std::unexpected(error("ping failed")), relayed}, "derp", -1},
        {"a hanging ping ends at its bound", {std::nullopt, direct}, "direct", 2},
    };
    testing::apiWorld world;  // for its pool
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case from a copy of its answers, so both the script and the call
        // count start fresh.
        scriptedPing ping{{c.answers.begin(), c.answers.end()}};
        // The 1 ms and 20 ms passed to the probe are far below these 300 ms. This leaves the
        // hanging case time for its second ping and lets the relay-only case run past its script.
        auto [ctx, cancel] = context::withTimeout(context::background(), 300ms);
        EXPECT_EQ(testing::runOnPool(world.io, probeDirectPath(ctx, 1ms, ping.op(), 20ms)), c.expected);
        cancel();
        if (c.calls >= 0) {
            EXPECT_EQ(ping.calls, c.calls);
        } else {
            // More calls than scripted answers means that the probe went on after the last of
            // them: the relay-only case, with one answer, needs at least two calls.
            EXPECT_GT(ping.calls, static_cast<int>(c.answers.size())) << "it kept pinging until the end";
        }
    }
}

}  // namespace
}  // namespace pelmora
