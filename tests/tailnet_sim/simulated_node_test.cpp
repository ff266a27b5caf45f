/*
 * Exercises a simulated tailnet node through its public calls: starting, status polls, pings,
 * dials, logout, close, change callbacks, the stored key and construction from JSON. The tests
 * script a node with its setters, obtain a local client where they need one, and drive the
 * returned coroutines to their end with runSync. Dial tests open real loopback sockets, so the
 * acceptor and the dial have to share one io_context. Results are expected-like values, so a test
 * asserts success before it dereferences one and reads the error otherwise.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/tailnet_sim/simulated_node.h"
#include "tests/support/run_sync.h"

namespace pelmora::tailnet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using testing::runSync;

// Drives the dial to its end on the caller's io_context, so an accept already pending on that
// context can complete during the same run.
result<tcp::socket> dialOn(asio::io_context& io, simulatedNode& node, context ctx, std::string network,
                           std::string hostPort) {
    return runSync(io, node.dial(std::move(ctx), std::move(network), std::move(hostPort)));
}

// Accepts one connection on the acceptor while the io_context runs.
std::future<tcp::socket> acceptOne(tcp::acceptor& acceptor) {
    // The promise is shared with the handler because this function returns before the accept
    // completes. The error code is dropped: a failed accept still fulfils the future, with a
    // socket that is not open.
    auto accepted = std::make_shared<std::promise<tcp::socket>>();
    auto future = accepted->get_future();
    acceptor.async_accept([accepted](boost::system::error_code, tcp::socket s) { accepted->set_value(std::move(s)); });
    return future;
}

// Meant for valid literals: the parse result is dereferenced without a check.
ipAddr ip(std::string_view text) { return *ipAddr::parse(text); }

// The node's persistence as the core's sealed store presents it, in memory, with
// scriptable failures.
class memoryStore final : public stateStore {
public:
    // A scripted fault is looked at before the map, and the call is counted before either, so
    // failed reads count too. A missing name is reported with the notFound kind, which a starting
    // node takes as "no key yet" and answers by writing one.
    result<std::vector<std::uint8_t>> ReadState(std::string_view name) override {
        std::lock_guard lock(mu);
        ++reads;
        if (readFault) return std::unexpected(error(*readFault));
        auto it = entries.find(std::string(name));
        if (it == entries.end()) return std::unexpected(error("no state with given ID", errorKind::notFound));
        return it->second;
    }
    // A value stores or replaces the entry, while nullopt erases it. Erasing a name that is not
    // there still succeeds.
    result<void> WriteState(std::string_view name, std::optional<std::vector<std::uint8_t>> value) override {
        std::lock_guard lock(mu);
        ++writes;
        if (writeFault) return std::unexpected(error(*writeFault));
        if (value)
            entries[std::string(name)] = std::move(*value);
        else
            entries.erase(std::string(name));
        return ok();
    }
    std::string String() const override { return "memoryStore"; }

    // Guards the members below inside ReadState and WriteState. The tests touch the members
    // directly, without the lock, so they do so before a start or after it has finished.
    std::mutex mu;
    std::map<std::string, std::vector<std::uint8_t>> entries;
    // While set, the text becomes the error of each matching call; an empty optional lets calls
    // through.
    std::optional<std::string> readFault, writeFault;
    int reads = 0, writes = 0;
};

// The caller keeps its own reference to the store, so it can inspect the counters afterwards or
// hand the same store to a second node to imitate a restart.
std::shared_ptr<simulatedNode> nodeWithStore(std::shared_ptr<stateStore> store) {
    auto node = simulatedNode::create();
    node->configure({.dir = "/tmp/sim", .store = std::move(store), .hostname = "pelmora-ctl-linux",
                     .logf = {}, .userLogf = {}});
    return node;
}

// Asking for the local client also starts the node, so scripting that must affect the start has to
// come first. ASSERT macros need a function returning void, so this one records a failure with
// EXPECT and returns null; callers then assert on the pointer.
std::shared_ptr<localClient> clientOf(simulatedNode& node) {
    auto client = runSync(node.local());
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
}

// The first outcome of a start is kept. Later calls that need a started node repeat that error
// instead of trying again.
TEST(simulatedNode, aFailedStartIsTheAnswerOfEveryLaterStartLocalAndDial) {
    auto node = simulatedNode::create();
    node->setStartError("login server unreachable");
    auto first = runSync(node->start());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "login server unreachable");

    // Clearing the scripted error would let a fresh attempt succeed, so the same message below
    // shows that no second attempt was made.
    node->setStartError(std::nullopt);
    auto again = runSync(node->start());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "login server unreachable");
    auto client = runSync(node->local());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "login server unreachable");
    asio::io_context io;
    auto dialled = dialOn(io, *node, context::background(), "tcp", "100.101.102.103:47820");
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), "login server unreachable");
    // Two start() calls, one local() and one dial() make 4: the counter covers requests to start,
    // including the implicit ones, not actual runs.
    EXPECT_EQ(node->startCalls(), 4);
    EXPECT_FALSE(node->started());
}

TEST(simulatedNode, concurrentSlowStartsRunOnceAndSeeTheProcessSettings) {
    // These settings belong to the process, not to the node, so they are saved here and put back
    // for the other tests.
    const auto before = currentNodeProcessSettings();
    setNodeProcessSettings({.bindToDefaultInterface = false, .logUpload = false,
                            .cachedNetworkMap = false, .logDir = "/tmp/sim/logs"});
    auto store = std::make_shared<memoryStore>();
    auto node = nodeWithStore(store);
    // Keeps the first start in flight long enough for the other two calls to arrive while it is
    // still running.
    node->setStartDelay(50ms);

    asio::io_context io;
    // All three coroutines are queued before the context runs, and run() returns once no work is
    // left, so the futures are ready when get() is called below.
    auto a = asio::co_spawn(io, node->start(), asio::use_future);
    auto b = asio::co_spawn(io, node->start(), asio::use_future);
    auto c = asio::co_spawn(io, node->local(), asio::use_future);
    io.run();
    // Restored before the first assertion, so a failing ASSERT cannot leave the changed settings
    // behind.
    setNodeProcessSettings(before);

    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(c.get());
    EXPECT_TRUE(node->started());
    // The single start reads the store once, finds no key and writes a new one once. A second run
    // would raise the read count to 2.
    EXPECT_EQ(store->reads, 1) << "only the first start runs";
    EXPECT_EQ(store->writes, 1);
    // The global settings are already restored here, so finding the test's log directory shows
    // that the node kept its own copy from the time of the start.
    ASSERT_TRUE(node->settingsAtStart());
    EXPECT_EQ(node->settingsAtStart()->logDir, "/tmp/sim/logs");
    ASSERT_TRUE(node->configured());
    EXPECT_EQ(node->configured()->hostname, "pelmora-ctl-linux");
    EXPECT_EQ(node->configureCalls(), 1);
}

// A timeline step is used up by its number of answered status calls. With steps of 2, 1 and 1
// calls, the answers are NeedsLogin twice, NeedsMachineAuth once, then Running.
TEST(simulatedNode, timelineAdvancesOnAnsweredStatusCallsAndSetStateDropsIt) {
    auto node = simulatedNode::create();
    // Online is false here, and the steps with an empty selfOnline leave it so; the Running step
    // sets it to true.
    node->setSelf(selfStatus{.DNSName = "pelmora-ctl-linux.tail.ts.net.", .UserID = 7, .Online = false, .Tags = {}});
    node->scriptBackend({
        {.BackendState = "NeedsLogin", .AuthURL = "https://login.example/a/1", .selfOnline = {}, .statusCalls = 2},
        {.BackendState = "NeedsMachineAuth", .AuthURL = "", .selfOnline = {}, .statusCalls = 1},
        {.BackendState = "Running", .AuthURL = "", .selfOnline = true, .statusCalls = 1},
    });
    auto client = clientOf(*node);
    ASSERT_TRUE(client);
    auto poll = [&] { return runSync(client->status(context::background())); };

    struct expected {
        const char* state;
        const char* url;
        bool online;
    };
    const expected first[] = {{"NeedsLogin", "https://login.example/a/1", false},
                              {"NeedsLogin", "https://login.example/a/1", false}};
    for (const auto& e : first) {
        auto s = poll();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->BackendState, e.state);
        EXPECT_EQ(s->AuthURL, e.url);
    }

    // The failing call falls right after the two NeedsLogin answers. It must not use up a step: if
    // it did, the next answer would be Running rather than NeedsMachineAuth.
    node->setStatusFault({.mode = faultMode::fail, .message = "local api unavailable"});
    auto failed = poll();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "local api unavailable");
    node->setStatusFault({});

    // Running is expected twice although its step covers one call, because the last step stays in
    // force once the timeline has run out.
    const expected rest[] = {{"NeedsMachineAuth", "", false}, {"Running", "", true}, {"Running", "", true}};
    for (const auto& e : rest) {
        SCOPED_TRACE(e.state);
        auto s = poll();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->BackendState, e.state);
        EXPECT_EQ(s->AuthURL, e.url);
        ASSERT_TRUE(s->Self);
        EXPECT_EQ(s->Self->Online, e.online);
    }

    // The new timeline would answer Running for five calls. Setting a state directly discards it,
    // so the very next poll says Stopped.
    node->scriptBackend({{.BackendState = "Running", .AuthURL = "", .selfOnline = {}, .statusCalls = 5}});
    node->setBackendState("Stopped");
    auto stopped = poll();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->BackendState, "Stopped");
    // Failed calls are counted as well: 2 NeedsLogin, 1 failure, 3 from the second table and 1
    // Stopped make 7.
    EXPECT_EQ(node->statusCalls(), 7);
}

// Peers are identified by host name and keep their order: the one from setPeers stays at index 0
// and the upserted one follows at index 1, which the checks by index rely on.
TEST(simulatedNode, peersCanBeAddedUpdatedAndRemovedWhileRunning) {
    auto node = simulatedNode::create();
    node->setBackendState("Running");
    node->setAddresses({ip("100.100.1.1")});
    node->setPeers({peerStatus{.HostName = "pelmora-pixel", .UserID = 7, .AltSharerUserID = 0,
                               .ShareeNode = false, .Tags = {}, .TailscaleIPs = {ip("100.101.102.103")},
                               .Online = true, .Active = true, .CurAddr = "192.168.1.20:41641",
                               .PeerRelay = "", .Relay = "fra"}});
    node->upsertPeer(peerStatus{.HostName = "pelmora-tab", .UserID = 8, .AltSharerUserID = 3, .ShareeNode = true,
                                .Tags = {"tag:phone"}, .TailscaleIPs = {ip("fd7a:115c:a1e0::9")},
                                .Online = false, .Active = false, .CurAddr = "", .PeerRelay = "10.0.0.9:7",
                                .Relay = ""});
    // The callback edits the stored peer in place, so fields it does not touch, such as CurAddr
    // and Relay, keep their values. The return value tells whether the host name was found.
    EXPECT_TRUE(node->updatePeer("pelmora-pixel", [](peerStatus& p) { p.Online = false; }));
    EXPECT_FALSE(node->updatePeer("pelmora-none", [](peerStatus&) {}));

    auto client = clientOf(*node);
    ASSERT_TRUE(client);
    auto s = runSync(client->status(context::background()));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Peers.size(), 2u);
    EXPECT_EQ(s->TailscaleIPs, std::vector<ipAddr>{ip("100.100.1.1")});
    EXPECT_FALSE(s->Peers[0].Online);
    EXPECT_EQ(s->Peers[0].CurAddr, "192.168.1.20:41641");
    EXPECT_EQ(s->Peers[0].Relay, "fra");
    EXPECT_EQ(s->Peers[1].AltSharerUserID, 3);
    EXPECT_TRUE(s->Peers[1].ShareeNode);
    EXPECT_EQ(s->Peers[1].Tags, std::vector<std::string>{"tag:phone"});
    EXPECT_EQ(s->Peers[1].PeerRelay, "10.0.0.9:7");

    // An upsert swaps the whole record rather than merging it: UserID goes from 7 to 9 and the
    // list does not grow.
    node->upsertPeer(peerStatus{.HostName = "pelmora-pixel", .UserID = 9, .AltSharerUserID = 0, .ShareeNode = false,
                                .Tags = {}, .TailscaleIPs = {}, .Online = true, .Active = false, .CurAddr = "",
                                .PeerRelay = "", .Relay = ""});
    EXPECT_TRUE(node->removePeer("pelmora-tab"));
    // Removing an absent peer changes nothing and is reported as false.
    EXPECT_FALSE(node->removePeer("pelmora-tab"));
    // The earlier status is a snapshot, so a new call is needed to see the changes.
    s = runSync(client->status(context::background()));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Peers.size(), 1u);
    EXPECT_EQ(s->Peers[0].UserID, 9) << "an upsert replaces the peer of the same host name";
}

// A hanging call has two ways out, and the error kind tells them apart: timeout when the caller's
// deadline passes, closed when the node is closed under it.
TEST(simulatedNode, hangingCallsEndWithTheCallersContextOrTheNodesClose) {
    const ipAddr phone = ip("100.101.102.103");
    using call = std::function<asio::awaitable<result<void>>(localClient&, context)>;
    // Drops the status value so that both operations fit the one signature used in the table; an
    // error is passed on unchanged.
    auto statusCall = [](localClient& c, context ctx) -> asio::awaitable<result<void>> {
        auto r = co_await c.status(ctx);
        if (!r) co_return std::unexpected(r.error());
        co_return ok();
    };
    // The captured address lives in the lambda object, not in the coroutine frame, so the object
    // must outlive the call. The copy held in the table does.
    auto pingCall = [phone](localClient& c, context ctx) -> asio::awaitable<result<void>> {
        auto r = co_await c.ping(ctx, phone);
        if (!r) co_return std::unexpected(r.error());
        co_return ok();
    };
    struct {
        const char* name;
        call op;
        bool endByClose;
        errorKind kind;
    } cases[] = {
        {"status, deadline", statusCall, false, errorKind::timeout},
        {"status, close", statusCall, true, errorKind::closed},
        {"ping, deadline", pingCall, false, errorKind::timeout},
        {"ping, close", pingCall, true, errorKind::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = simulatedNode::create();
        // Both faults are set for each case, though a case uses one of them. The status fault
        // covers the node, while the ping fault is tied to one address.
        node->setStatusFault({.mode = faultMode::hang, .message = {}});
        node->setPingFault(phone, {.mode = faultMode::hang, .message = {}});
        auto client = clientOf(*node);
        ASSERT_TRUE(client);

        asio::io_context io;
        // The close cases get a context without a deadline, so the node's close is left as the way
        // out. The deadline cases do not close the node during the call.
        auto [ctx, cancel] = c.endByClose ? context::withCancel(context::background())
                                          : context::withTimeout(context::background(), 50ms);
        if (c.endByClose) {
            // The lambda is passed uninvoked, so co_spawn keeps it, and the captured node, alive
            // until the coroutine ends. Invoking it here would leave the coroutine referring to a
            // destroyed temporary.
            asio::co_spawn(io, [node]() -> asio::awaitable<void> {
                // The timer shares the io_context with the call under test, so the close happens
                // while that call is already suspended.
                asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
                co_await t.async_wait(asio::use_awaitable);
                node->close();
            }, asio::detached);
        }
        auto r = runSync(io, c.op(*client, ctx));
        // Called after the result is in, so it cannot be what ended the call.
        cancel();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    }
}

// Two kinds of bad outcome are kept apart: a scripted Err such as "timeout" comes back inside a
// successful result, while a fault makes the call itself fail.
TEST(simulatedNode, pingAnswersAsScriptedPerAddress) {
    auto node = simulatedNode::create();
    node->setPingResult(ip("100.101.102.1"), {.Err = "", .Endpoint = "192.168.1.20:41641", .DERPRegionID = 0});
    node->setPingResult(ip("100.101.102.2"), {.Err = "", .Endpoint = "", .DERPRegionID = 4});
    node->setPingResult(ip("fd7a:115c:a1e0::3"), {.Err = "timeout", .Endpoint = "", .DERPRegionID = 0});
    node->setPingFault(ip("100.101.102.4"), {.mode = faultMode::fail, .message = "ping failed"});
    auto client = clientOf(*node);
    ASSERT_TRUE(client);

    // The IPv4-mapped row expects the answer scripted for the plain IPv4 address. The last row has
    // no script at all and still gets an answer, whose Err is "no matching peer".
    struct {
        const char* address;
        const char* failure;  // error message, or null for an answer
        const char* err;
        const char* endpoint;
        int region;
    } cases[] = {
        {"100.101.102.1", nullptr, "", "192.168.1.20:41641", 0},
        {"::ffff:100.101.102.1", nullptr, "", "192.168.1.20:41641", 0},
        {"100.101.102.2", nullptr, "", "", 4},
        {"fd7a:115c:a1e0::3", nullptr, "timeout", "", 0},
        {"100.101.102.4", "ping failed", "", "", 0},
        {"100.101.102.5", nullptr, "no matching peer", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = runSync(client->ping(context::background(), ip(c.address)));
        // A failed result holds no value, so the loop moves on before the field checks below.
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.failure);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Err, c.err);
        EXPECT_EQ(r->Endpoint, c.endpoint);
        EXPECT_EQ(r->DERPRegionID, c.region);
    }
    EXPECT_EQ(node->pingCalls(ip("100.101.102.1")), 2) << "the mapped form counts as the IPv4 address";
}

TEST(simulatedNode, dialConnectsAnOverlayAddressToItsLoopbackEndpoint) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, so the tests do not depend on a fixed one;
    // local_endpoint() then gives the real number.
    tcp::acceptor whole(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor onePort(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto node = simulatedNode::create();
    ASSERT_TRUE(node->mapAddress(ip("100.101.102.103"), whole.local_endpoint()));
    // A mapping with a port sits beside the one for the whole address: 47821 goes to onePort,
    // while 47820 falls back to whole.
    ASSERT_TRUE(node->mapAddress(ip("100.101.102.103"), 47821, onePort.local_endpoint()));

    // The accept has to be pending before the dial, because the dial's run of the io_context is
    // what completes it.
    auto accepted = acceptOne(whole);
    auto dialled = dialOn(io, *node, context::background(), "tcp", "100.101.102.103:47820");
    ASSERT_TRUE(dialled) << dialled.error().message();
    // get() blocks without running the io_context, so it relies on the accept having completed
    // during the dial.
    tcp::socket server = accepted.get();
    // Blocking write and read on one thread work here because five bytes fit in the socket buffer,
    // so the write does not wait for the reader.
    asio::write(*dialled, asio::buffer(std::string_view("hello")));
    std::string got(5, '\0');
    asio::read(server, asio::buffer(got));
    EXPECT_EQ(got, "hello");

    // No accept is pending on onePort. The system completes a loopback connection into the listen
    // queue, so the dial succeeds anyway.
    auto exact = dialOn(io, *node, context::background(), "tcp", "100.101.102.103:47821");
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->remote_endpoint(), onePort.local_endpoint()) << "the port's own mapping wins";
    EXPECT_EQ(node->dialCalls(), 2);

    node->unmapAddress(ip("100.101.102.103"));
    auto gone = dialOn(io, *node, context::background(), "tcp", "100.101.102.103:47820");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "no route to host");
}

TEST(simulatedNode, dialFailuresSayWhy) {
    asio::io_context io;
    tcp::endpoint refused;
    {
        // Binding a port and then closing the acceptor at the end of the block yields an endpoint
        // where nothing listens, which makes the connect fail as refused.
        tcp::acceptor closedSoon(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        refused = closedSoon.local_endpoint();
    }
    auto node = simulatedNode::create();
    ASSERT_TRUE(node->mapAddress(ip("100.101.102.103"), refused));
    // Cancelled before any dial, so the last row starts with a context that has already ended.
    auto [ended, cancel] = context::withCancel(context::background());
    cancel();

    // Rows three and five dial the same refusing endpoint; the ended context alone changes the
    // message, so cancellation takes precedence. The host name row shows that a name without a
    // mapping is answered like an unmapped address.
    struct {
        const char* network;
        const char* hostPort;
        context ctx;
        const char* message;
    } cases[] = {
        {"tcp", "100.101.102.200:47820", context::background(), "no route to host"},
        {"tcp", "pelmora-pixel:47820", context::background(), "no route to host"},
        {"tcp", "100.101.102.103:47820", context::background(), "connection refused"},
        {"udp", "100.101.102.103:47820", context::background(), "dial: unsupported network \"udp\""},
        {"tcp", "100.101.102.103:47820", ended, "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.hostPort);
        auto r = dialOn(io, *node, c.ctx, c.network, c.hostPort);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // An address without a port is refused too; the wording is not pinned down here.
    EXPECT_FALSE(dialOn(io, *node, context::background(), "tcp", "100.101.102.103"));

    // Both sides of a mapping are checked: the first argument must be an overlay address and the
    // target a loopback endpoint.
    EXPECT_FALSE(node->mapAddress(ip("192.168.1.20"), refused)) << "only overlay addresses are dialled here";
    EXPECT_FALSE(node->mapAddress(ip("100.101.102.104"), tcp::endpoint(asio::ip::make_address("10.0.0.1"), 80)))
        << "the simulation never dials off this machine";
}

TEST(simulatedNode, changesArriveInOrderOnTheNodesThread) {
    auto node = simulatedNode::create();
    std::mutex mu;
    std::vector<std::pair<std::thread::id, networkChange>> seen;
    std::promise<void> both;
    // The callback refers to locals of this test, so it must not run after they are gone. It fires
    // the promise exactly when the second change arrives, since setting a promise twice would
    // throw.
    ASSERT_TRUE(node->setChangeCallback([&](const networkChange& change) {
        std::lock_guard lock(mu);
        seen.emplace_back(std::this_thread::get_id(), change);
        if (seen.size() == 2) both.set_value();
    }));
    node->emitNetworkChange({.initial = true, .defaultInterfaceChanged = false,
                             .interfaceAddressesChanged = false, .timeJump = {}});
    node->emitNetworkChange({.initial = false, .defaultInterfaceChanged = true,
                             .interfaceAddressesChanged = true, .timeJump = 3s});
    // The bounded wait turns a lost change into a failure instead of a hang.
    ASSERT_EQ(both.get_future().wait_for(10s), std::future_status::ready);
    node->close();

    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    // Shows that the callback ran on a thread other than the test's, which is why the list needs
    // the mutex.
    EXPECT_NE(seen[0].first, std::this_thread::get_id());
    EXPECT_TRUE(seen[0].second.initial);
    EXPECT_FALSE(seen[1].second.initial);
    EXPECT_TRUE(seen[1].second.defaultInterfaceChanged);
    EXPECT_TRUE(seen[1].second.interfaceAddressesChanged);
    EXPECT_EQ(seen[1].second.timeJump, 3s);

    // Without a monitor there is nothing to deliver changes, so registering a callback reports
    // failure.
    auto quiet = simulatedNode::create();
    quiet->setHasMonitor(false);
    EXPECT_FALSE(quiet->setChangeCallback([](const networkChange&) {}));
}

TEST(simulatedNode, logoutNeedsLoginAgainAndEndsTheTimeline) {
    auto node = simulatedNode::create();
    node->setSelf(selfStatus{.DNSName = "pelmora-ctl-linux.tail.ts.net.", .UserID = 7, .Online = true, .Tags = {}});
    // Left alone, this single step would keep answering Running, so the NeedsLogin answers below
    // show that logout ended the timeline.
    node->scriptBackend({{.BackendState = "Running", .AuthURL = "", .selfOnline = true, .statusCalls = 1}});
    auto client = clientOf(*node);
    ASSERT_TRUE(client);
    ASSERT_TRUE(runSync(client->status(context::background())));

    ASSERT_TRUE(runSync(client->logout(context::background())));
    // Polled twice to show that the logged-out state lasts. Self was set online above and must now
    // read offline.
    for (int poll = 0; poll < 2; ++poll) {
        auto s = runSync(client->status(context::background()));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->BackendState, "NeedsLogin");
        // rfind with position 0 is a prefix test. The full address is not compared because this
        // test scripts none for logout.
        EXPECT_EQ(s->AuthURL.rfind("https://", 0), 0u) << s->AuthURL;
        ASSERT_TRUE(s->Self);
        EXPECT_FALSE(s->Self->Online);
    }
    EXPECT_EQ(node->logoutCalls(), 1);
}

TEST(simulatedNode, closeBlocksForTheScriptedTimeAndEndsTheClient) {
    auto node = simulatedNode::create();
    auto client = clientOf(*node);
    ASSERT_TRUE(client);
    node->setCloseHang(200ms);
    // The steady clock does not jump when the system time is changed, so the lower bound on the
    // blocking time is reliable.
    const auto began = std::chrono::steady_clock::now();
    node->close();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    // Clears the delay so the second close returns without the wait. Closing again is allowed, and
    // it is counted.
    node->setCloseHang(0ms);
    node->close();
    EXPECT_EQ(node->closeCalls(), 2);

    // The client object outlives the node's close, but its calls now end with an error of the
    // closed kind.
    auto s = runSync(client->status(context::background()));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), errorKind::closed);
    EXPECT_FALSE(runSync(client->logout(context::background())));
}

TEST(simulatedNode, theNodeKeyLivesInTheStore) {
    auto store = std::make_shared<memoryStore>();
    auto first = nodeWithStore(store);
    ASSERT_TRUE(runSync(first->start()));
    // The first start on an empty store creates the key entry, 32 bytes long.
    ASSERT_EQ(store->entries.count(std::string(simulatedKeyState)), 1u);
    EXPECT_EQ(store->entries[std::string(simulatedKeyState)].size(), 32u);
    const std::string key = first->nodeKeyText();
    EXPECT_EQ(key.rfind("nodekey:", 0), 0u);

    // A second node on the same store stands for a restart: it finds the stored key and shows the
    // same key text.
    auto restarted = nodeWithStore(store);
    ASSERT_TRUE(runSync(restarted->start()));
    EXPECT_EQ(restarted->nodeKeyText(), key);
    EXPECT_EQ(store->writes, 1) << "a kept key is not written again";

    // A fresh store has no key, so this node makes its own, and it differs from the first.
    auto elsewhere = nodeWithStore(std::make_shared<memoryStore>());
    ASSERT_TRUE(runSync(elsewhere->start()));
    EXPECT_NE(elsewhere->nodeKeyText(), key);
}

// A start has to read or create its key, so a store that cannot deliver either makes the start
// fail with the store's own message.
TEST(simulatedNode, storeFailuresFailTheStart) {
    struct {
        const char* name;
        std::optional<std::string> readFault, writeFault;
        std::optional<std::vector<std::uint8_t>> stored;
        const char* message;
    } cases[] = {
        {"read fails", "read: disk gone", std::nullopt, std::nullopt, "read: disk gone"},
        {"write fails", std::nullopt, "write: no space left on device", std::nullopt,
         "write: no space left on device"},
        {"damaged key", std::nullopt, std::nullopt, std::vector<std::uint8_t>(5, 1),
         "node state \"_nodekey\" is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<memoryStore>();
        // A read error that is not a notFound must not count as an empty store, or the node would
        // replace a key that merely could not be read. The write fault takes effect after the read
        // has found nothing.
        store->readFault = c.readFault;
        store->writeFault = c.writeFault;
        // Puts the bytes in directly, past WriteState. Five bytes are not a valid key, since a
        // stored one has 32, and the start reports the damage instead of making a new key.
        if (c.stored) store->entries[std::string(simulatedKeyState)] = *c.stored;
        auto node = nodeWithStore(store);
        auto r = runSync(node->start());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(node->started());
    }
}

TEST(simulatedNode, fromJsonBuildsTheDemoTailnet) {
    asio::io_context io;
    tcp::acceptor phone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The raw string is split in the middle to insert the acceptor's port, so the first peer's
    // "Dial" points at a listener that exists in this run.
    const std::string description = R"({
        "backendState": "Running",
        "TailscaleIPs": ["100.100.1.1"],
        "Self": {"DNSName": "pelmora-ctl-linux.tail.ts.net.", "UserID": 7, "Online": true},
        "Peers": [{"HostName": "pelmora-pixel", "UserID": 7, "TailscaleIPs": ["100.101.102.103"],
                   "Online": true, "Active": true, "Relay": "fra", "Tags": ["tag:x"],
                   "Dial": "127.0.0.1:)" + std::to_string(phone.local_endpoint().port()) + R"(",
                   "Ping": {"DERPRegionID": 4}},
                  {"HostName": "pelmora-tab", "UserID": 8, "AltSharerUserID": 2, "ShareeNode": true}],
        "Ping": {"100.101.102.104": {"Err": "timeout"}},
        "Timeline": [{"BackendState": "NeedsLogin", "AuthURL": "https://login.example/a/1"},
                     {"BackendState": "Running"}],
        "LogoutURL": "https://login.example/a/2",
        "Unknown": [1, 2, 3]
    })";
    auto made = simulatedNode::fromJson(description);
    ASSERT_TRUE(made) << made.error().message();
    auto node = *made;
    auto client = clientOf(*node);
    ASSERT_TRUE(client);

    // The timeline takes precedence over the top-level "backendState". Its steps give no call
    // count and each lasts one call here, so the first poll says NeedsLogin and the second
    // Running.
    auto s = runSync(io, client->status(context::background()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->BackendState, "NeedsLogin");
    EXPECT_EQ(s->AuthURL, "https://login.example/a/1");
    s = runSync(io, client->status(context::background()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->BackendState, "Running");
    EXPECT_EQ(s->TailscaleIPs, std::vector<ipAddr>{ip("100.100.1.1")});
    ASSERT_TRUE(s->Self);
    EXPECT_EQ(s->Self->UserID, 7);
    ASSERT_EQ(s->Peers.size(), 2u);
    EXPECT_EQ(s->Peers[0].HostName, "pelmora-pixel");
    EXPECT_EQ(s->Peers[0].Relay, "fra");
    EXPECT_EQ(s->Peers[0].Tags, std::vector<std::string>{"tag:x"});
    EXPECT_EQ(s->Peers[1].AltSharerUserID, 2);
    EXPECT_TRUE(s->Peers[1].ShareeNode);

    // This answer comes from the "Ping" object inside the peer, applied to that peer's address.
    // The next one comes from the top-level "Ping", keyed by an address no listed peer has.
    auto relayed = runSync(io, client->ping(context::background(), ip("100.101.102.103")));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->DERPRegionID, 4);
    auto lost = runSync(io, client->ping(context::background(), ip("100.101.102.104")));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->Err, "timeout");

    auto accepted = acceptOne(phone);
    auto dialled = dialOn(io, *node, context::background(), "tcp", "100.101.102.103:47820");
    ASSERT_TRUE(dialled) << dialled.error().message();
    EXPECT_TRUE(accepted.get().is_open());

    ASSERT_TRUE(runSync(io, client->logout(context::background())));
    s = runSync(io, client->status(context::background()));
    ASSERT_TRUE(s);
    // The login address after a logout is the one given as "LogoutURL".
    EXPECT_EQ(s->AuthURL, "https://login.example/a/2");
}

TEST(simulatedNode, fromJsonRefusesABadDescription) {
    // Each row breaks one rule. The dial rows cover both sides of a mapping: a target off the
    // loopback, a key outside the overlay, and a key with port 0.
    struct {
        const char* json;
        const char* part;  // a piece of the message
    } cases[] = {
        {"{\"Peers\": [", "json:"},
        {"[]", "not an object"},
        {R"({"Peers": {}})", "\"Peers\" is not an array"},
        {R"({"Peers": [{"TailscaleIPs": ["100.101.102.300"]}]})", "Peers[0]: invalid address"},
        {R"({"Self": {"UserID": "seven"}})", "Self: json: cannot decode string"},
        {R"({"TailscaleIPs": "100.100.1.1"})", "array of strings"},
        {R"({"Timeline": [{"StatusCalls": 0}]})", "Timeline[0]"},
        {R"({"StartDelayMs": -1})", "negative"},
        {R"({"Dial": {"100.101.102.103": "10.0.0.1:80"}})", "not a loopback endpoint"},
        {R"({"Dial": {"8.8.8.8": "127.0.0.1:80"}})", "not an overlay address"},
        {R"({"Dial": {"100.101.102.103:0": "127.0.0.1:80"}})", "invalid dial address"},
        {R"({"Ping": {"pixel": {}}})", "invalid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = simulatedNode::fromJson(c.json);
        ASSERT_FALSE(r);
        // Messages share a fixed prefix; the part that follows names the place of the error, such
        // as Peers[0] or Timeline[0], so that a user can find it in the description.
        EXPECT_EQ(r.error().message().rfind("simulated node: ", 0), 0u) << r.error().message();
        EXPECT_NE(r.error().message().find(c.part), std::string::npos) << r.error().message();
    }
}

}  // namespace
}  // namespace pelmora::tailnet
