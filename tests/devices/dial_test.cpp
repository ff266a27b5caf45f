// Dialling phones by the kind of their address, and key probes against the simulated
// phone through the simulated tailnet.

#include <gtest/gtest.h>

#include "tests/support/device_world.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using testing::deviceWorld;
using testing::phoneIP;
using namespace std::chrono_literals;

// Folds a dial into one value: "connected", or the dial's own error for the caller to compare.
// pool.run hands back the coroutine's result, so the dial is over when this returns.
result<std::string> dialError(deviceWorld& world, std::string network, std::string hostPort) {
    auto set = world.set;
    // The values come in as parameters, which a coroutine copies into its own frame; captures
    // would stay behind in the temporary closure.
    return world.pool.run([](std::shared_ptr<proxySet> set, std::string network,
                             std::string hostPort) -> asio::awaitable<result<std::string>> {
        // The socket is dropped when the coroutine returns, which closes the connection, so no row
        // of a table leaves one open for the next.
        auto socket = co_await set->dial(context::background(), network, hostPort);
        if (socket) co_return std::string("connected");
        co_return std::unexpected(socket.error());
    }(set, std::move(network), std::move(hostPort)));
}

// The accountless rows change one thing at a time: port 80 fails, udp fails, and tcp with 47820
// gets past the endpoint check to a different error.
TEST(dial, picksTheRouteByTheKindOfAddress) {
    deviceWorld world;
    world.startPhone();
    struct testCase {
        const char* network;
        const char* hostPort;
        const char* failure;  // empty: connects
    } cases[] = {
        {"tcp", "100.101.102.103:47820", ""},
        {"tcp", "100.101.102.103:80", ""},  // the simulated node maps every port
        {"tcp", "[fd58:2f32:835b:4ff2::7]:80", "invalid accountless endpoint"},
        {"udp", "[fd58:2f32:835b:4ff2::7]:47820", "invalid accountless endpoint"},
        {"tcp", "[fd58:2f32:835b:4ff2::7]:47820", "accountless links are not available yet"},
        {"tcp", "192.168.1.20:47820", "local network dialling is not available yet"},
        {"tcp", "100.101.102.99:47820", "no route to host"},
    };
    for (const auto& c : cases) {
        // The udp and tcp rows for port 47820 print the same trace; the expected message tells
        // them apart.
        SCOPED_TRACE(c.hostPort);
        auto r = dialError(world, c.network, c.hostPort);
        if (std::string(c.failure).empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.failure);
        }
    }
}

TEST(dial, handsLocalAndAccountlessAddressesToTheirDialers) {
    deviceWorld world;
    world.startPhone();
    std::vector<std::string> seen;
    std::mutex seenMu;
    // Records what it was asked to dial, then connects to the simulated phone on loopback whatever
    // the address. It holds references to seen and seenMu, which are declared before the set and
    // so outlive it.
    auto toPhone = [&, port = world.phone().port()](context ctx, std::string, std::string hostPort)
        -> asio::awaitable<result<asio::ip::tcp::socket>> {
        {
            // The lock ends with this block, before the first co_await: a coroutine may resume on
            // another thread, and a mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(seenMu);
            seen.push_back(hostPort);
        }
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        // as_tuple delivers a connect failure as a value in ec instead of an exception, so it can
        // be returned as a result.
        auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                                  asio::as_tuple(asio::use_awaitable));
        (void)ctx;
        if (ec) co_return std::unexpected(error::fromCode(ec));
        co_return std::move(socket);
    };
    proxySetConfig config;
    config.dir = world.dir();
    config.executor = world.pool.io().get_executor();
    config.dialLan = toPhone;
    config.dialAccountless = toPhone;
    auto set = proxySet::create(std::move(config));
    ASSERT_TRUE(set);
    for (const char* address : {"192.168.1.20", "fd58:2f32:835b:4ff2::7"}) {
        SCOPED_TRACE(address);
        auto pin = world.pool.run((*set)->probeKey(context::background(), address));
        ASSERT_TRUE(pin) << pin.error().message();
        EXPECT_EQ(*pin, world.phone().pin());
    }
    // The probe was given bare addresses: it adds the port itself and puts brackets around the
    // IPv6 one. Comparing the whole list also shows one dial for each probe, in order.
    EXPECT_EQ(seen, (std::vector<std::string>{"192.168.1.20:47820", "[fd58:2f32:835b:4ff2::7]:47820"}));
    // This config names no tailnet node. Had the tailnet address fallen through to either dialer,
    // the probe would have reached the phone and succeeded.
    auto tailnet = world.pool.run((*set)->probeKey(context::background(), phoneIP));
    ASSERT_FALSE(tailnet);
    EXPECT_EQ(tailnet.error().message(), tailnet::unavailableNodeMessage);
}

TEST(probeKey, readsThePhonesPinAndSendsNoRequest) {
    deviceWorld world;
    world.startPhone();
    auto pin = world.pool.run(world.set->probeKey(context::background(), phoneIP));
    ASSERT_TRUE(pin) << pin.error().message();
    EXPECT_EQ(*pin, world.phone().pin());
    EXPECT_TRUE(world.phone().requests().empty());
    // Probing trusts nothing by itself.
    EXPECT_EQ(world.set->pinFor(phoneIP), "");
}

// The probes stop at three different stages: the address check, the dial and the TLS handshake.
TEST(probeKey, failsForBadAddressesUnreachablePhonesAndEndedContexts) {
    deviceWorld world;
    world.startPhone();
    auto bad = world.pool.run(world.set->probeKey(context::background(), "8.8.8.8"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid device address");

    auto unmapped = world.pool.run(world.set->probeKey(context::background(), "100.101.102.99"));
    ASSERT_FALSE(unmapped);
    EXPECT_EQ(unmapped.error().message(), "no route to host");

    // A listener that never answers the handshake: the context's deadline ends the probe.
    asio::io_context quiet;
    // Nothing accepts here, yet the kernel completes the TCP connect from the listen backlog, so
    // the probe gets as far as the handshake. Port 0 picks a free port, read back below for the
    // mapping.
    asio::ip::tcp::acceptor silent(quiet, {asio::ip::address_v4::loopback(), 0});
    auto address = ipAddr::parse("100.101.102.98");
    ASSERT_TRUE(address);
    ASSERT_TRUE(world.node->mapAddress(*address, silent.local_endpoint()));
    auto [ctx, cancel] = context::withTimeout(context::background(), 300ms);
    auto silentProbe = world.pool.run(world.set->probeKey(ctx, "100.101.102.98"));
    cancel();
    ASSERT_FALSE(silentProbe);
    EXPECT_TRUE(silentProbe.error().is(errorKind::timeout)) << silentProbe.error().message();
}

}  // namespace
}  // namespace pelmora
