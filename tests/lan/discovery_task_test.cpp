/*
 * Runs the local discovery task and the HTTP routes that start it. In each cycle the task asks for
 * the networks, browses them all at once, collects the phones and hands them to the hub, then
 * pauses until the next cycle. The discoverLan tests put their own steps in through discoveryHooks
 * and end the task by cancelling its context. The shell tests send requests to a server on
 * loopback, where a POST starts discovery through the hook set on the hub. Server and task run on
 * the two threads of pool, so counters shared with the test thread are atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "core/lan/discovery.h"
#include "core/api/lan_routes.h"
#include "core/hub/hub.h"
#include "core/server/shell_server.h"
#include "tests/support/child_process.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

using testing::eventually;

phone lanPhone(std::string name, std::string ip) {
    phone p;
    p.Name = std::move(name);
    p.IP = std::move(ip);
    p.Online = true;
    p.Route = "lan";
    return p;
}

// Makes a /24 network from the device's own address. The parse result is dereferenced directly, so
// own has to be a valid address.
lanNetwork network(std::string_view own) {
    return lanNetwork{.iface = {.name = "eth0", .index = 0, .flags = 0}, .prefix = {*ipAddr::parse(own), 24}};
}

// An I/O pool of two threads and a hub on it.
struct pool {
    asio::io_context io;
    // Keeps the threads in io.run between tasks. It stands before threads, so it is in place when
    // the constructor starts them.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<hub> h = std::make_shared<hub>("1.0.0", io.get_executor());
    std::vector<std::thread> threads;

    pool() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~pool() {
        work.reset();
        // Stopping makes io.run return even when a task is still in an hour-long pause, so the
        // joins do not wait for it. The threads are joined before the hub and the io_context go
        // away.
        io.stop();
        for (auto& t : threads) t.join();
    }
    std::uint64_t revision() { return boost::json::parse(h->snapshot()).at("revision").to_number<std::uint64_t>(); }
    std::map<std::string, std::string> namesByIP() {
        std::map<std::string, std::string> out;
        const auto current = boost::json::parse(h->snapshot());
        for (const auto& p : current.at("phones").as_array())
            out.emplace(p.at("ip").as_string(), p.at("name").as_string());
        return out;
    }
    // Runs the task until it returns; true when it did within the bound.
    bool runDiscovery(context ctx, discoveryHooks hooks) {
        // The strand keeps the task's own steps from running on both threads at once. A future
        // from use_future does not block when destroyed, so a task that hangs gives false after 20
        // seconds instead of hanging the test.
        auto done = asio::co_spawn(asio::make_strand(io), discoverLan(std::move(ctx), *h, std::move(hooks)), asio::use_future);
        return done.wait_for(20s) == std::future_status::ready;
    }
};

TEST(foundPhones, replacesUntilFullThenKeepsTheFirstThirtyTwo) {
    foundPhones found;
    found.add(lanPhone("old", "10.0.0.1"));
    found.add(lanPhone("new", "10.0.0.1"));
    for (int i = 2; i <= 40; ++i) found.add(lanPhone("p", "10.0.0." + std::to_string(i)));
    found.add(lanPhone("too late", "10.0.0.1"));
    auto phones = found.take();
    ASSERT_EQ(phones.size(), phonesPerCycle);
    EXPECT_EQ(phones.at("10.0.0.1").Name, "new");
    EXPECT_TRUE(phones.contains("10.0.0.32"));
    EXPECT_FALSE(phones.contains("10.0.0.33"));
    // take hands the phones over and leaves the collection empty for the next cycle.
    EXPECT_TRUE(found.take().empty());
}

TEST(discoverLan, publishesEveryCycleAlsoWhenNoNetworkAnswers) {
    pool p;
    auto [ctx, cancel] = context::withCancel(context::background());
    std::atomic<int> cycles{0};
    discoveryHooks hooks{.networks = [&] {
                             // Cancelling from inside the third call ends the context at a known
                             // point of the cycle; a cancel from the test thread would make the
                             // counts depend on timing.
                             if (++cycles == 3) cancel();
                             return std::vector<lanNetwork>{};
                         },
                         .browse = browseLan,
                         .pause = 1ms};
    ASSERT_TRUE(p.runDiscovery(ctx, hooks));
    // Two whole cycles published; the third saw the context end and left the hub alone.
    EXPECT_EQ(cycles.load(), 3);
    EXPECT_EQ(p.revision(), 2u);
}

TEST(discoverLan, browsesEveryNetworkAtOnceAndHandsTheirPhonesToTheHub) {
    pool p;
    // Shorter than the 20 seconds in runDiscovery: if the browses ran one after another, the
    // context would end the waiting one and the test would fail on its checks with the task
    // finished.
    auto [ctx, cancel] = context::withTimeout(context::background(), 15s);
    std::atomic<int> started{0};
    discoveryHooks hooks{
        .networks = [] { return std::vector<lanNetwork>{network("192.168.1.2"), network("192.168.2.2"), network("10.0.0.2")}; },
        .browse = [&](context c, lanNetwork n, foundPhone found) -> asio::awaitable<void> {
            // Each browse waits for the others to have started: one at a time would
            // never get past here.
            ++started;
            while (started.load() < 3) {
                auto sleeping = sleepCtx(c, 1ms);
                if (!co_await std::move(sleeping)) co_return;
            }
            const auto own = n.prefix.addr.as4();
            const std::string base = std::to_string(own[0]) + "." + std::to_string(own[1]) + "." + std::to_string(own[2]) + ".";
            found(lanPhone("first", base + "40"));
            // The same address again within one browse: the later phone wins, so "second" is
            // expected for each .40 address.
            found(lanPhone("second", base + "40"));
            found(lanPhone("other", base + "41"));
        },
        .pause = 1h};
    // A separate thread, because runDiscovery blocks this one. The pause is an hour, so after the
    // first publish the task is waiting, and the cancel has to wake it for runDiscovery to return
    // in time.
    std::thread stopper([&] {
        eventually([&] { return p.revision() >= 1; });
        cancel();
    });
    // EXPECT and not ASSERT, so that the join below is reached after a failure too: destroying a
    // thread that was not joined ends the program.
    EXPECT_TRUE(p.runDiscovery(ctx, hooks));
    stopper.join();
    EXPECT_EQ(p.revision(), 1u);
    const std::map<std::string, std::string> expected{
        {"10.0.0.40", "second"},    {"10.0.0.41", "other"},    {"192.168.1.40", "second"},
        {"192.168.1.41", "other"},  {"192.168.2.40", "second"}, {"192.168.2.41", "other"},
    };
    EXPECT_EQ(p.namesByIP(), expected);
}

TEST(discoverLan, keepsThirtyTwoPhonesPerCycle) {
    pool p;
    auto [ctx, cancel] = context::withCancel(context::background());
    discoveryHooks hooks{.networks = [] { return std::vector<lanNetwork>{network("10.0.0.2")}; },
                         .browse = [&](context, lanNetwork, foundPhone found) -> asio::awaitable<void> {
                             for (int i = 1; i <= 40; ++i) found(lanPhone("p" + std::to_string(i), "10.0.0." + std::to_string(i)));
                             // The 40 phones before this one have filled the 32 places, so the
                             // known address keeps its first name, p1.
                             found(lanPhone("replaced", "10.0.0.1"));
                             co_return;
                         },
                         .pause = 1h};
    std::thread stopper([&] {
        eventually([&] { return p.revision() >= 1; });
        cancel();
    });
    EXPECT_TRUE(p.runDiscovery(ctx, hooks));
    stopper.join();
    const auto names = p.namesByIP();
    EXPECT_EQ(names.size(), phonesPerCycle);
    EXPECT_EQ(names.at("10.0.0.1"), "p1");
}

TEST(discoverLan, aCycleCutShortByTheEndOfTheContextLeavesTheHubAlone) {
    pool p;
    auto [ctx, cancel] = context::withCancel(context::background());
    discoveryHooks hooks{.networks = [] { return std::vector<lanNetwork>{network("10.0.0.2")}; },
                         .browse = [&](context, lanNetwork, foundPhone found) -> asio::awaitable<void> {
                             // The context ends before the phone is reported, so this cycle has a
                             // result but must not publish it: the revision stays 0 and the hub
                             // does not learn of 10.0.0.9.
                             cancel();
                             found(lanPhone("late", "10.0.0.9"));
                             co_return;
                         },
                         .pause = 1ms};
    ASSERT_TRUE(p.runDiscovery(ctx, hooks));
    EXPECT_EQ(p.revision(), 0u);
    EXPECT_TRUE(p.namesByIP().empty());
}

// The real shell server on 127.0.0.1:0 with the two local-discovery routes handed in.
struct shellFixture : ::testing::Test {
    // Declared first and therefore destroyed last, after the server that runs on its io_context.
    pool p;
    std::string key = std::string(64, 'a');
    std::string listenAddress;
    tcp::endpoint endpoint;
    // The context the server runs under, with the function that cancels it; TearDown closes the
    // server first and then calls that function.
    std::pair<context, std::function<void()>> lifetime = context::withCancel(context::background());
    std::shared_ptr<loopbackServer> server;

    void SetUp() override { serve(nullptr); }
    void TearDown() override {
        if (server) server->close();
        lifetime.second();
    }

    // Serves `direct` on its own when given, else the shell handler.
    void serve(httpHandler direct) {
        // Port 0 lets the system pick a free port. The real one is read back before the config is
        // filled, because the listen address and the origin contain it, and before the acceptor is
        // moved into the server.
        tcp::acceptor acceptor(p.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        endpoint = acceptor.local_endpoint();
        listenAddress = "127.0.0.1:" + std::to_string(endpoint.port());
        shellConfig config;
        config.h = p.h;
        config.key = key;
        config.listenAddress = listenAddress;
        config.origin = "http://" + listenAddress;
        config.subsystemRoutes = {{"/api/lan/discover", lanDiscoverHandler(p.h)},
                                  {"/api/lan/discovered", lanDiscoveredHandler()}};
        // SetUp has already started a server, so a test that calls serve again closes that one
        // here before replacing it. The new server has a new port, which fetch picks up from
        // endpoint.
        if (server) server->close();
        server = serveLoopback(std::move(acceptor), direct ? std::move(direct) : shellHandler(std::move(config)),
                               lifetime.first);
    }

    http::response<http::string_body> fetch(std::string method, std::string target) {
        // Each request has its own io_context and uses blocking calls, and the fixture's members
        // are only read, so several client threads can call fetch at the same time.
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(endpoint);
        http::request<http::string_body> req;
        // Sets the verb as text, so that an unknown one such as lower-case "post" is sent just as
        // written.
        req.method_string(method);
        req.target(target);
        // Host and X-Key carry the same listen address and key that serve gave to the shell
        // config.
        req.set(http::field::host, listenAddress);
        req.set("X-Key", key);
        req.prepare_payload();
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return res;
    }
};

TEST_F(shellFixture, discoverStartsDiscoveryOnceAndAnswers204EveryTime) {
    std::atomic<int> starts{0};
    p.h->setDiscoverLAN([&] { ++starts; });
    for (int i = 0; i < 2; ++i) {
        auto res = fetch("POST", "/api/lan/discover");
        EXPECT_EQ(res.result_int(), 204u);
        EXPECT_TRUE(res.body().empty());
        EXPECT_EQ(res[http::field::cache_control], "no-store");
    }
    // Four clients at once follow the two calls in a row. All six requests get 204, and the hook
    // has still run only once.
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] { EXPECT_EQ(fetch("POST", "/api/lan/discover").result_int(), 204u); });
    for (auto& t : clients) t.join();
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(shellFixture, discoverWithoutAHookAnswers204AndTheFirstCallWithOneStartsIt) {
    // Without a hook the route has nothing to start, but it answers the same and leaves the single
    // start unused for the next call.
    EXPECT_EQ(fetch("POST", "/api/lan/discover").result_int(), 204u);
    std::atomic<int> starts{0};
    p.h->setDiscoverLAN([&] { ++starts; });
    EXPECT_EQ(fetch("POST", "/api/lan/discover").result_int(), 204u);
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(shellFixture, discoverTakesOnlyPostAndDiscoveredNothing) {
    std::atomic<int> starts{0};
    p.h->setDiscoverLAN([&] { ++starts; });
    // The lower-case "post" row shows that the method is compared with case. The discovered route
    // refuses POST as well, so none of the methods tried here works on it.
    const struct {
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"GET", "/api/lan/discover", "post only\n"},
        {"post", "/api/lan/discover", "post only\n"},
        {"PUT", "/api/lan/discover", "post only\n"},
        {"GET", "/api/lan/discovered", "not supported\n"},
        {"POST", "/api/lan/discovered", "not supported\n"},
        {"DELETE", "/api/lan/discovered", "not supported\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto res = fetch(c.method, c.target);
        EXPECT_EQ(res.result_int(), 405u);
        EXPECT_EQ(res.body(), c.body);
    }
    // A refused method is turned away before the hub is asked to start discovery.
    EXPECT_EQ(starts.load(), 0);
}

TEST_F(shellFixture, theHandlersKeepTheirMethodRulesWhenServedOnTheirOwn) {
    // With no shell handler in front, the 405 texts must come from the handlers themselves. The
    // target is just "/", so they do not depend on their path either.
    serve(lanDiscoverHandler(p.h));
    EXPECT_EQ(fetch("GET", "/").body(), "post only\n");
    EXPECT_EQ(fetch("POST", "/").result_int(), 204u);
    serve(lanDiscoveredHandler());
    EXPECT_EQ(fetch("POST", "/").body(), "not supported\n");
}

TEST_F(shellFixture, theStarterRunsDiscoveryUnderTheBackgroundContextUntilItEnds) {
    auto [background, stop] = context::withCancel(context::background());
    std::atomic<int> cycles{0};
    p.h->setDiscoverLAN(discoveryStarter(p.io.get_executor(), background, p.h,
                                         {.networks = [&] {
                                              ++cycles;
                                              return std::vector<lanNetwork>{};
                                          },
                                          .browse = browseLan,
                                          .pause = 1ms}));
    // Counted after the hook is set, so whatever the starter holds is already included. The
    // running task adds a reference of its own, and a return to this number shows that it has
    // ended.
    const long owners = p.h.use_count();
    EXPECT_EQ(fetch("POST", "/api/lan/discover").result_int(), 204u);
    // Three publishes show that the task goes on from cycle to cycle after the request that
    // started it was answered.
    EXPECT_TRUE(eventually([&] { return p.revision() >= 3; }));
    EXPECT_EQ(fetch("POST", "/api/lan/discover").result_int(), 204u);
    // The networks hook refers to the local counter cycles, so the task has to be gone before this
    // test returns.
    stop();
    // The task has ended once it lets go of the hub.
    EXPECT_TRUE(eventually([&] { return p.h.use_count() == owners; }));
    const int ran = cycles.load();
    EXPECT_GE(ran, 3);
}

TEST(discoveryStarter, doesNothingOnceTheHubIsGone) {
    asio::io_context io;
    auto h = std::make_shared<hub>("1.0.0", io.get_executor());
    auto start = discoveryStarter(io.get_executor(), context::background(), h);
    // Destroys the hub, provided that the starter does not own it; the starter has to notice this
    // when it is called.
    h.reset();
    start();
    // poll runs the handlers that are ready without waiting and returns their number, so 0 means
    // that start queued no task.
    EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace pelmora
