// The tailnet task against the simulated node and the real hub, on a private I/O pool.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "core/hub/hub.h"
#include "core/tailnet_sim/simulated_node.h"
#include "core/tailnet/tailnet_task.h"
#include "tests/support/run_sync.h"

namespace pelmora::tailnet {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Dereferences the parse result without a check, so it must be given a literal that parses.
ipAddr ip(const char* text) { return *ipAddr::parse(text); }

// The result passes the phone filters as it stands: user 7 is also the fixture's own user, and
// there are no tags or sharing marks. `active` decides the route too, since only an active peer
// gets a CurAddr here and that is what makes the route "direct".
peerStatus phonePeer(std::string name, const char* address, bool active = true) {
    return {.HostName = std::move(name),
            .UserID = 7,
            .AltSharerUserID = 0,
            .ShareeNode = false,
            .Tags = {},
            .TailscaleIPs = {ip(address)},
            .Online = true,
            .Active = active,
            .CurAddr = active ? "192.168.1.9:41641" : "",
            .PeerRelay = "",
            .Relay = ""};
}

// One core's worth of tailnet: an I/O pool, a hub, a simulated node and the task.
class tailnetFixture : public ::testing::Test {
protected:
    // The work guard exists before the threads start, so `run()` does not return while the pool is
    // still idle. The threads start in the body, after every member is constructed.
    tailnetFixture() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) pool_.emplace_back([this] { io_.run(); });
        h_ = std::make_shared<hub>("1.0.0", io_.get_executor());
        node_ = simulatedNode::create();
        node_->setBackendState("Running");
        node_->setAddresses({ip("100.100.1.1")});
        node_->setSelf(selfStatus{.DNSName = "pelmora-ctl-linux.tail.ts.net.", .UserID = 7, .Online = true, .Tags = {}});
        node_->setHasMonitor(true);
        // Replaces the background context with one that `cancel_` can end. The task and each
        // `refresh` derive from it, so a single call stops both.
        std::tie(ctx_, cancel_) = context::withCancel(context::background());
    }

    // The order matters. Cancelling comes first, while the pool still runs, because the task needs
    // those threads to wind down. Only then are the guard released and the pool stopped, which
    // lets the joins return. Joining here, before the members are destroyed, keeps the threads
    // from touching a dead fixture.
    ~tailnetFixture() override {
        cancel_();
        // The future is valid only once `startTask` has run; waiting on an invalid one is
        // undefined. The bound keeps a stuck task from hanging the test run.
        if (task_.valid()) task_.wait_for(5s);
        work_.reset();
        io_.stop();
        for (auto& t : pool_) t.join();
    }

    // Spawns the task on its own strand, because two threads run the pool and the coroutine must
    // not overlap itself. Anything that has to be in place at start, such as a start error, is set
    // on the node before this call.
    void startTask() {
        tailnetTaskHooks hooks;
        hooks.onClient = [this](std::shared_ptr<localClient> c) { client_ = std::move(c); };
        hooks.networkChanged = [this] { ++networkChanges_; };
        // Short intervals let a test see several polls within a fraction of a second.
        hooks.pollInterval = 50ms;
        hooks.statusBound = 200ms;
        task_ = asio::co_spawn(asio::make_strand(io_), joinTailnet(ctx_, node_, *h_, "pelmora-ctl-linux", hooks),
                               asio::use_future);
    }

    boost::json::value snapshot() { return boost::json::parse(h_->snapshot()); }

    // Waits until the hub's snapshot satisfies `pred`.
    bool eventually(const std::function<bool(const boost::json::value&)>& pred, std::chrono::milliseconds limit = 5s) {
        // Uses the steady clock, so a change of the wall clock can't shorten or stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(snapshot())) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the deadline, for a state that became true during the final sleep.
        return pred(snapshot());
    }

    // The timeout context is a child of `ctx_`, so it ends at the bound or when the fixture is
    // cancelled, whichever comes first. An empty result means that no snapshot was given.
    std::optional<std::string> refresh(std::chrono::milliseconds bound) {
        auto [ctx, cancel] = context::withTimeout(ctx_, bound);
        return testing::runOnPool(io_, h_->refreshTailnet(ctx));
    }

    // The snapshot's "state" is an object that holds its own "state" string, hence the two
    // lookups. A missing key throws and fails the test.
    static std::string stateOf(const boost::json::value& s) { return std::string(s.at("state").at("state").as_string()); }

    // Declared first so that it is destroyed last, after the guard, hub and node that were set up
    // around it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> pool_;
    std::shared_ptr<hub> h_;
    std::shared_ptr<simulatedNode> node_;
    context ctx_ = context::background();
    std::function<void()> cancel_;
    std::future<void> task_;
    std::shared_ptr<localClient> client_;
    // Atomic because the hook raises it on a pool thread while the test thread reads it.
    std::atomic<int> networkChanges_{0};
};

TEST_F(tailnetFixture, publishesTheRunningStateAndTheUsersPhones) {
    node_->setPeers({phonePeer("pelmora-b", "100.64.0.2"), phonePeer("pelmora-a", "100.64.0.1", false)});
    startTask();
    ASSERT_TRUE(eventually([](const auto& s) { return s.at("phones").as_array().size() == 2; }));
    auto s = snapshot();
    EXPECT_EQ(stateOf(s), "running");
    EXPECT_EQ(s.at("state").at("self").as_string(), "pelmora-ctl-linux.tail.ts.net");
    // The peers were given as b, then a, so finding a's address at index 0 also shows that the
    // list is sorted by name.
    EXPECT_EQ(s.at("phones").at(0).at("ip").as_string(), "100.64.0.1");
    EXPECT_FALSE(s.at("phones").at(0).as_object().contains("route")) << "an inactive peer has no route";
    EXPECT_EQ(s.at("phones").at(1).at("route").as_string(), "direct");
    EXPECT_TRUE(client_) << "the local control interface reached the on-client callback";

    // Polls that find nothing new publish nothing.
    const auto revision = s.at("revision").to_number<std::uint64_t>();
    // Waiting for three more status calls proves that polling went on; an unchanged revision would
    // otherwise prove nothing.
    const int polls = node_->statusCalls();
    ASSERT_TRUE(eventually([&](const auto&) { return node_->statusCalls() >= polls + 3; }));
    EXPECT_EQ(snapshot().at("revision").to_number<std::uint64_t>(), revision);
}

TEST_F(tailnetFixture, aFailedPollKeepsThePhonesWithoutRoutesUntilTheNextGoodOne) {
    node_->setPeers({phonePeer("pelmora-a", "100.64.0.1")});
    startTask();
    ASSERT_TRUE(eventually([](const auto& s) { return s.at("phones").as_array().size() == 1; }));
    node_->setStatusFault({.mode = faultMode::fail, .message = "status failed"});
    // The phone must still be listed while its route is gone. Checking the size first keeps
    // `at(0)` from throwing on an empty list.
    ASSERT_TRUE(eventually([](const auto& s) {
        return s.at("phones").as_array().size() == 1 && !s.at("phones").at(0).as_object().contains("route");
    }));
    EXPECT_EQ(stateOf(snapshot()), "running") << "the state stays what it was";
    // A default fault clears the failure, so the next poll succeeds and brings the route back.
    node_->setStatusFault({});
    EXPECT_TRUE(eventually([](const auto& s) { return s.at("phones").at(0).as_object().contains("route"); }));
}

TEST_F(tailnetFixture, theOwnNodeWithTagsListsNoPhones) {
    // Replaces the constructor's own node with a tagged one. The peer would be listed otherwise,
    // as the other tests show.
    node_->setSelf(selfStatus{.DNSName = "x.", .UserID = 7, .Online = true, .Tags = {"tag:ci"}});
    node_->setPeers({phonePeer("pelmora-a", "100.64.0.1")});
    startTask();
    ASSERT_TRUE(eventually([](const auto& s) { return stateOf(s) == "running"; }));
    // An empty list is also what a snapshot holds before peers are read, so two more polls must
    // pass before emptiness means anything.
    const int polls = node_->statusCalls();
    ASSERT_TRUE(eventually([&](const auto&) { return node_->statusCalls() >= polls + 2; }));
    EXPECT_TRUE(snapshot().at("phones").as_array().empty());
}

TEST_F(tailnetFixture, aFailedStartPublishesTheErrorAndEndsTheTask) {
    node_->setStartError("node exploded");
    startTask();
    ASSERT_EQ(task_.wait_for(5s), std::future_status::ready);
    auto s = snapshot();
    EXPECT_EQ(stateOf(s), "error");
    EXPECT_EQ(s.at("state").at("message").as_string(), "node exploded");
    EXPECT_TRUE(h_->tailnetDone.done());
    auto answer = refresh(1s);
    ASSERT_TRUE(answer) << "a refresh after the task ended with an error gets the error snapshot";
    EXPECT_EQ(stateOf(boost::json::parse(*answer)), "error");
}

TEST_F(tailnetFixture, aStartFailingDuringShutDownPublishesNothing) {
    node_->setStartError("closing");
    // Cancelled before the task starts, so the start error arrives when shutdown is already under
    // way. Revision 0 then shows that the hub was never updated, unlike in the test above.
    cancel_();
    startTask();
    ASSERT_EQ(task_.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(snapshot().at("revision").to_number<std::uint64_t>(), 0u);
    EXPECT_TRUE(h_->tailnetDone.done());
    EXPECT_FALSE(refresh(1s)) << "without an error state a refresh gets nothing";
}

TEST_F(tailnetFixture, refreshAnswersAtOnceWhenReadyAndWaitsWhileTheOwnNodeIsOffline) {
    node_->setBackendState("NeedsLogin", "https://login.example/x");
    startTask();
    auto answer = refresh(3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(stateOf(boost::json::parse(*answer)), "needs_login");

    node_->setBackendState("Running");
    node_->setSelf(selfStatus{.DNSName = "x.", .UserID = 7, .Online = false, .Tags = {}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(refresh(1500ms)) << "not ready: retried each second until the caller's bound";
    // The margin of 100 ms under the 1500 ms bound allows for timer slack, yet still rules out an
    // early return.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
}

TEST_F(tailnetFixture, onlyRealNetworkChangesReachTheProxiesAndTheStream) {
    startTask();
    ASSERT_TRUE(eventually([](const auto& s) { return stateOf(s) == "running"; }));
    auto queue = std::make_shared<subscriberQueue>(io_.get_executor());
    // Subscribed before the first event is emitted, so the queue can't miss one.
    h_->subscribe(queue);
    // Of the three events only the last should count: the first is marked initial despite its
    // changed interface, and the second changes nothing.
    node_->emitNetworkChange({.initial = true, .defaultInterfaceChanged = true, .interfaceAddressesChanged = false, .timeJump = 0s});
    node_->emitNetworkChange({.initial = false, .defaultInterfaceChanged = false, .interfaceAddressesChanged = false, .timeJump = 0s});
    node_->emitNetworkChange({.initial = false, .defaultInterfaceChanged = false, .interfaceAddressesChanged = true, .timeJump = 0s});
    for (int i = 0; i < 200 && networkChanges_ == 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above stops at the first count, after 2 s at most. This pause gives a wrongly
    // counted second event time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(networkChanges_, 1);
    int events = 0;
    // Drains the queue until `take` returns nothing. Other messages may be queued as well, so only
    // those of the wanted type are counted.
    while (auto m = queue->take()) {
        if ((**m).find("\"type\":\"network_changed\"") != std::string::npos) ++events;
    }
    EXPECT_EQ(events, 1);
    h_->unsubscribe(queue);
}

}  // namespace
}  // namespace pelmora::tailnet
