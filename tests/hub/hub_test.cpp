/*
 * Checks the hub's phone sources, its publishing and its requests to the tailnet task. Phones from
 * the tailnet, from accountless pairing and from the local network join into one sorted list; a
 * change that publishes raises the revision and puts the new snapshot into the subscriber queues.
 * The hubFixture tests do this on the test thread, with a clock moved by hand and an io_context
 * that is not run. The refreshFixture tests add two threads running it, because refreshTailnet is
 * a coroutine that sends a request over tailnetChecks and waits for the reply, the end of its
 * context or closeTailnetDone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "core/base/json.h"
#include "core/hub/hub.h"
#include "tests/support/run_sync.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

phone tailnetPhone(std::string name, std::string ip) {
    return phone{std::move(name), std::move(ip), true, "direct", "", "", ""};
}

phone accountlessPhone(std::string ip) {
    return phone{"Pelmora", std::move(ip), true, "accountless", "", "", ""};
}

// A hub with a clock the test moves by hand and one registered subscriber queue.
struct hubFixture : ::testing::Test {
    // Comes first because the hub and the queue are both built from its executor, and is destroyed
    // last for the same reason.
    asio::io_context io;
    hub::clock::time_point now = hub::clock::time_point{} + 1h;
    hub h{"1.2.3", io.get_executor(), [this] { return now; }};
    std::shared_ptr<subscriberQueue> queue = std::make_shared<subscriberQueue>(io.get_executor());

    // Takes messages without waiting until the queue is empty. This also frees its places, so a
    // test can drain to discard earlier messages before the step it wants to look at.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto m = queue->take()) out.push_back(**m);
        return out;
    }
    std::uint64_t revisionOf(const std::string& snapshot) {
        return boost::json::parse(snapshot).at("revision").to_number<std::uint64_t>();
    }
    // The ttl counts from the fixture's clock, not from real time. A failed ASSERT_TRUE leaves
    // only this helper; the calling test is marked as failed but goes on.
    void storeLAN(const phone& p, hub::clock::duration ttl) { ASSERT_TRUE(h.storeLAN(p, now + ttl)); }
};

TEST(phoneJson, writesFieldsInOrderAndLeavesOutTheEmptyOptionalOnes) {
    struct {
        phone p;
        std::string json;
    } cases[] = {
        {phone{"", "", false, "", "", "", ""}, R"({"name":"","ip":"","online":false})"},
        {phone{"Pixel <8>", "100.64.0.1", true, "derp", "", "", ""},
         R"({"name":"Pixel \u003c8\u003e","ip":"100.64.0.1","online":true,"route":"derp"})"},
        {phone{"n", "fd58::1", false, "accountless", "direct", "Anna's & phone", "SM-S918B"},
         R"({"name":"n","ip":"fd58::1","online":false,"route":"accountless","duvuradPath":"direct",)"
         R"("displayName":"Anna's \u0026 phone","model":"SM-S918B"})"},
        {phone{"n", "10.0.0.2", false, "", "", "", "m"}, R"({"name":"n","ip":"10.0.0.2","online":false,"model":"m"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(encodePhone(c.p), c.json);
    }
}

TEST(phoneJson, equalityCoversAllSevenFields) {
    const phone base{"a", "1.2.3.4", true, "lan", "direct", "d", "m"};
    // Each copy differs from base in one field, so a field left out of the comparison would leave
    // one variant equal to base and fail the loop below.
    std::vector<phone> variants(7, base);
    variants[0].Name = "b";
    variants[1].IP = "1.2.3.5";
    variants[2].Online = false;
    variants[3].Route = "";
    variants[4].DuvuradPath = "derp";
    variants[5].DisplayName = "e";
    variants[6].Model = "n";
    EXPECT_EQ(base, phone(base));
    for (const auto& v : variants) EXPECT_NE(base, v);
}

TEST_F(hubFixture, startsAtRevisionZeroWithTheStartingState) {
    EXPECT_EQ(h.snapshot(), R"({"phones":[],"revision":0,"state":{"state":"starting"},"version":"1.2.3"})");
    EXPECT_FALSE(h.tailnetErrorSnapshot());
}

TEST_F(hubFixture, seededAccountlessPhonesShowWithoutAPublish) {
    h.subscribe(queue);
    // Empties the queue, so that the last check sees only what seeding might have sent.
    drain();
    h.seedAccountless(accountlessPhone("fd58:2f32:835b:4ff2:123:4567:89ab:cdef"));
    EXPECT_EQ(h.snapshot(),
              R"({"phones":[{"name":"Pelmora","ip":"fd58:2f32:835b:4ff2:123:4567:89ab:cdef",)"
              R"("online":true,"route":"accountless"}],"revision":0,"state":{"state":"starting"},)"
              R"("version":"1.2.3"})");
    EXPECT_TRUE(drain().empty());
}

TEST_F(hubFixture, setTailnetPublishesOnlyWhatChanged) {
    // The starting snapshot comes as the return value and is not put into the queue, which is why
    // the first drain below finds one message and not two.
    const auto first = h.subscribe(queue);
    EXPECT_EQ(revisionOf(first), 0u);
    const hub::stateMap running{{"state", "running"}, {"self", "ctl.example.ts.net"}};
    const std::vector<phone> phones{tailnetPhone("pelmora-a", "100.64.0.1")};

    h.setTailnet(running, phones);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    // The state's keys are written in sorted order, self before state, although the test lists
    // them the other way round.
    EXPECT_EQ(sent[0],
              R"({"phones":[{"name":"pelmora-a","ip":"100.64.0.1","online":true,"route":"direct"}],)"
              R"("revision":1,"state":{"self":"ctl.example.ts.net","state":"running"},"version":"1.2.3"})");

    h.setTailnet(running, phones);
    EXPECT_TRUE(drain().empty()) << "equal state and phones publish nothing";
    EXPECT_EQ(revisionOf(h.snapshot()), 1u);

    auto moved = phones;
    moved[0].Route = "derp";
    h.setTailnet(running, moved);
    ASSERT_EQ(drain().size(), 1u) << "one field of one phone is a change";
    h.setTailnet({{"state", "needs_login"}, {"url", "https://login.example/a"}}, moved);
    ASSERT_EQ(drain().size(), 1u) << "a state change alone is a change";
    // Four setTailnet calls were made and one changed nothing, so the revision is 3.
    EXPECT_EQ(revisionOf(h.snapshot()), 3u);
}

TEST_F(hubFixture, rememberAccountlessStoresReplacesAndRemovesAlwaysPublishing) {
    h.subscribe(queue);
    auto p = accountlessPhone("fd58:2f32:835b:4ff2::1");
    h.rememberAccountless(p);
    EXPECT_TRUE(h.hasPhone("fd58:2f32:835b:4ff2::1"));
    h.rememberAccountless(p);  // unchanged, still a publish
    // An empty Route is how a caller removes an accountless phone; it is not stored as a phone
    // without a route.
    p.Route.clear();
    h.rememberAccountless(p);
    EXPECT_FALSE(h.hasPhone("fd58:2f32:835b:4ff2::1"));
    // The store, the unchanged repeat and the removal each publish, giving three messages and
    // revision 3.
    EXPECT_EQ(drain().size(), 3u);
    EXPECT_EQ(revisionOf(h.snapshot()), 3u);
}

TEST_F(hubFixture, setDuvuradPathPublishesOnlyForAKnownPhoneWithANewPath) {
    // Seeding makes the address known without a message or a new revision, so whatever is drained
    // later comes from setDuvuradPath.
    h.seedAccountless(accountlessPhone("fd58:2f32:835b:4ff2::1"));
    h.subscribe(queue);
    h.setDuvuradPath("fd58:2f32:835b:4ff2::2", "direct");
    EXPECT_TRUE(drain().empty()) << "unknown phone";
    h.setDuvuradPath("fd58:2f32:835b:4ff2::1", "direct");
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("duvuradPath":"direct")"), std::string::npos);
    h.setDuvuradPath("fd58:2f32:835b:4ff2::1", "direct");
    EXPECT_TRUE(drain().empty()) << "same path";
}

TEST_F(hubFixture, pushSendsTheEventWithoutRaisingTheRevision) {
    h.subscribe(queue);
    h.push({{"type", "phone_pin"}, {"ip", "100.64.0.1"}, {"pin", "<&>"}});
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    // Events are encoded like snapshots: keys sorted, so type comes last, and <, & and > escaped.
    EXPECT_EQ(sent[0], R"({"ip":"100.64.0.1","pin":"\u003c\u0026\u003e","type":"phone_pin"})");
    EXPECT_EQ(revisionOf(h.snapshot()), 0u);
}

TEST_F(hubFixture, mergesTheSourcesSortedByAddressTextWithoutMergingDuplicates) {
    h.setTailnet({{"state", "running"}},
                 {tailnetPhone("t2", "100.64.0.1"), tailnetPhone("t1", "100.101.1.2")});
    h.seedAccountless(accountlessPhone("fd58:2f32:835b:4ff2::1"));
    // Local phones are stored with their own expiry time and, unlike the tailnet list, one at a
    // time.
    storeLAN(phone{"lan", "192.168.1.20", true, "lan", "", "", ""}, 15s);
    storeLAN(phone{"twin", "100.64.0.1", true, "lan", "", "", ""}, 15s);

    std::vector<std::string> ips;
    for (const auto& p : h.mergedPhones()) ips.push_back(p.IP);
    EXPECT_EQ(ips, (std::vector<std::string>{"100.101.1.2", "100.64.0.1", "100.64.0.1",
                                             "192.168.1.20", "fd58:2f32:835b:4ff2::1"}));
}

TEST_F(hubFixture, expiredLocalPhonesVanishWithoutAPublish) {
    storeLAN(phone{"short", "192.168.1.20", false, "lan", "", "", ""}, 5s);
    storeLAN(phone{"long", "192.168.1.21", false, "lan", "", "", ""}, 15s);
    h.subscribe(queue);
    EXPECT_TRUE(h.hasPhone("192.168.1.20"));

    now += 5s;  // exactly at expiry: no longer counts
    EXPECT_FALSE(h.hasPhone("192.168.1.20"));
    EXPECT_TRUE(h.hasPhone("192.168.1.21"));
    EXPECT_EQ(h.snapshot().find("192.168.1.20"), std::string::npos);
    // The passing of time sends nothing and leaves the revision alone; an expired phone is just
    // missing from the next read. A subscriber therefore learns of it only with a later snapshot.
    EXPECT_EQ(revisionOf(h.snapshot()), 0u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(hubFixture, localTableHoldsAtMost64AddressesButAlwaysReplacesAKnownOne) {
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(h.storeLAN(phone{"p", "10.0.0." + std::to_string(i), false, "", "", "", ""}, now + 15s));
    EXPECT_FALSE(h.storeLAN(phone{"p", "10.0.1.1", false, "", "", "", ""}, now + 15s));
    EXPECT_TRUE(h.storeLAN(phone{"renamed", "10.0.0.7", false, "", "", "", ""}, now + 15s));
    const auto list = h.mergedPhones();
    EXPECT_EQ(list.size(), 64u);
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const phone& p) { return p.Name == "renamed"; }));
}

TEST_F(hubFixture, expiredEntriesMakeRoomInTheLocalTable) {
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(h.storeLAN(phone{"p", "10.0.0." + std::to_string(i), false, "", "", "", ""}, now + 1s));
    // Two seconds is past the one-second expiry. The list built next is thrown away on purpose:
    // the call is there because reading the phones removes the expired ones before the new address
    // is stored.
    now += 2s;
    (void)h.mergedPhones();
    EXPECT_TRUE(h.storeLAN(phone{"p", "10.0.1.1", false, "", "", "", ""}, now + 15s));
}

TEST_F(hubFixture, hasPhoneCanonicalisesButPhoneNameMatchesExactly) {
    h.setTailnet({{"state", "running"}},
                 {tailnetPhone("v4", "100.64.0.1"), tailnetPhone("v6", "fd7a:115c:a1e0::1")});
    struct {
        std::string query;
        bool has;
        std::string name;
    } cases[] = {
        {"100.64.0.1", true, "v4"},
        {"  100.64.0.1\t", true, ""},
        {"fd7a:115c:a1e0::1", true, "v6"},
        {"FD7A:115C:A1E0::1", true, ""},
        {"fd7a:115c:a1e0:0:0:0:0:1", true, ""},
        {"100.64.0.01", false, ""},
        {"pelmora-a", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(h.hasPhone(c.query), c.has);
        EXPECT_EQ(h.phoneName(c.query), c.name);
    }
}

TEST_F(hubFixture, aSubscriberThatReadsNothingKeepsTheFirst16ThenOnlyNewerOnes) {
    h.subscribe(queue);
    // The queue holds 16 messages and drops new ones when it is full, so 0 to 15 stay and 16 to 19
    // are lost.
    for (int i = 0; i < 20; ++i) h.push({{"type", "network_changed"}, {"n", std::to_string(i)}});
    auto first = queue->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, R"({"n":"0","type":"network_changed"})");
    // The single take above freed one place. Message 20 fills it and 21 is dropped, so the drain
    // below gives 1 to 15 and then 20, which is 16 messages.
    h.push({{"type", "network_changed"}, {"n", "20"}});
    h.push({{"type", "network_changed"}, {"n", "21"}});

    auto rest = drain();
    ASSERT_EQ(rest.size(), 16u);
    EXPECT_EQ(rest[0], R"({"n":"1","type":"network_changed"})");
    EXPECT_EQ(rest[14], R"({"n":"15","type":"network_changed"})");
    EXPECT_EQ(rest[15], R"({"n":"20","type":"network_changed"})") << "21 found the queue full again";
}

TEST_F(hubFixture, everySubscriberGetsTheSameBytesAndAFullOneDoesNotHoldTheOthers) {
    auto other = std::make_shared<subscriberQueue>(io.get_executor());
    h.subscribe(queue);
    h.subscribe(other);
    for (int i = 0; i < 16; ++i) h.push({{"type", "network_changed"}});
    // Only this queue is emptied. The other one keeps its 16 messages and stays full, so the
    // snapshot published next reaches one subscriber and is dropped for the other.
    while (other->take()) {
    }
    h.setTailnet({{"state", "running"}}, {});
    // Still 16 and not 17: the full queue did not get the snapshot, and the hub neither waited for
    // it nor removed an older message.
    EXPECT_EQ(drain().size(), 16u);
    auto snapshot = other->take();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(revisionOf(**snapshot), 1u);

    h.unsubscribe(other);
    EXPECT_EQ(h.subscriberCount(), 1u);
    h.push({{"type", "network_changed"}});
    EXPECT_FALSE(other->take()) << "a removed queue receives nothing";
}

TEST_F(hubFixture, errorSnapshotOnlyInTheErrorState) {
    h.setTailnet({{"state", "error"}, {"message", "no tailnet"}}, {});
    auto snap = h.tailnetErrorSnapshot();
    ASSERT_TRUE(snap);
    // The error snapshot is the ordinary snapshot, byte for byte; the state decides only whether
    // there is one.
    EXPECT_EQ(*snap, h.snapshot());
    EXPECT_NE(snap->find(R"("state":{"message":"no tailnet","state":"error"})"), std::string::npos);
}

TEST_F(hubFixture, localDiscoveryStartsAtMostOnceAndOnlyOnceSet) {
    h.startLANOnce();  // nothing set yet: the guard stays unspent
    int starts = 0;
    // The call before this one must not have used up the single start, or this hook would never
    // run.
    h.setDiscoverLAN([&] { ++starts; });
    h.startLANOnce();
    h.startLANOnce();
    EXPECT_EQ(starts, 1);
}

// refreshTailnet against a scripted tailnet task on a real executor.
struct refreshFixture : hubFixture {
    std::vector<std::thread> threads;
    // Keeps io.run from returning while nothing is queued; without it both threads could be gone
    // before a test spawns its first coroutine.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};

    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        // Dropping the guard lets io.run return once the queued work is finished, and closing the
        // done signal ends a refresh that still waits. Both have to come before the joins, and the
        // joins before the hub and io_context in the base class are destroyed.
        work.reset();
        h.closeTailnetDone();
        for (auto& t : threads) t.join();
    }
    // Bounded so that a fault fails the test instead of hanging it.
    static context bounded() { return context::withTimeout(context::background(), 10s).first; }
    // Runs the coroutine on the two threads and hands its result to the test thread, which is not
    // one of them.
    std::optional<std::string> refresh(context ctx) { return testing::runOnPool(io, h.refreshTailnet(ctx)); }
    // Takes `answers.size()` check requests and answers them in order.
    void serveChecks(std::vector<tailnetAnswer> answers) {
        // Returns at once, so the test can go on to call refresh while this waits for requests.
        // The lambda keeps its own copy of answers, because the parameter is gone when serveChecks
        // returns.
        asio::co_spawn(
            io,
            [this, answers]() -> asio::awaitable<void> {
                for (const auto& answer : answers) {
                    auto [ec, reply] =
                        co_await h.tailnetChecks.async_receive(asio::as_tuple(asio::use_awaitable));
                    // as_tuple delivers a receive error as a value instead of an exception, so the
                    // coroutine can end quietly here.
                    if (ec) co_return;
                    // try_send does not wait, so a requester that has already given up cannot hold
                    // up the loop.
                    reply->try_send(boost::system::error_code{}, answer);
                }
            },
            asio::detached);
    }
};

TEST_F(refreshFixture, returnsTheTasksSnapshot) {
    serveChecks({std::string("snap")});
    EXPECT_EQ(refresh(bounded()), "snap");
}

TEST_F(refreshFixture, asksAgainWhileTheTaskIsNotReady) {
    // An empty answer means not ready yet. refreshTailnet has to send a second request to get the
    // second answer.
    serveChecks({std::nullopt, std::string("ready")});
    EXPECT_EQ(refresh(bounded()), "ready");
}

TEST_F(refreshFixture, givesNothingWhenTheContextEndsFirst) {
    // Nobody serves the checks in this test, so the 50 ms deadline is what ends the wait.
    auto [ctx, cancel] = context::withTimeout(context::background(), 50ms);
    EXPECT_EQ(refresh(ctx), std::nullopt);
    EXPECT_TRUE(ctx.done());
}

TEST_F(refreshFixture, afterTheTaskEndedGivesTheErrorSnapshotOrNothing) {
    h.closeTailnetDone();
    // The state is still "starting", which has no error snapshot, so the result is empty. Once the
    // error state is set, the same call returns it, although no task is there to answer.
    EXPECT_EQ(refresh(bounded()), std::nullopt);
    h.setTailnet({{"state", "error"}, {"message", "node failed"}}, {});
    auto snap = refresh(bounded());
    ASSERT_TRUE(snap);
    EXPECT_NE(snap->find("node failed"), std::string::npos);
}

TEST_F(refreshFixture, theTaskEndingWhileARequestWaitsForItsAnswerEndsTheWait) {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
            // Takes the request and ends without answering.
            co_await h.tailnetChecks.async_receive(asio::as_tuple(asio::use_awaitable));
            // Closed only after the request has been taken, so the caller is past sending and
            // waits for a reply that will not come.
            h.closeTailnetDone();
        },
        asio::detached);
    EXPECT_EQ(refresh(bounded()), std::nullopt);
}

}  // namespace
}  // namespace pelmora
