// The proxy's phone connections: the idle pool across event loops and the resumption
// of the phone's TLS sessions, seen from the transport itself against a simulated phone.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "core/phonelink/phone_transport.h"
#include "tests/support/device_world.h"

namespace pelmora::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Fetches a page from a simulated phone through the transport and counts how often the phone's key
// is checked, which tells a full handshake from a resumed session or a pooled connection. The
// phone listens on two loopback ports, so one phone can be reached under two addresses. A fetch
// takes a connection, sends one GET, reads the answer and hands the connection back; the tests
// then judge by the counter and the resumed flag. Pool, sessions and counter carry over between
// the fetches of one test, so their order matters.
struct transportWorld {
    transportWorld() {
        phoneSimOptions options;
        options.keyDir = keys.file("phone");
        options.port = 0;
        auto started = phoneSim::start(std::move(options));
        if (!started) throw std::runtime_error(started.error().message());
        sim = std::move(*started);
        auto other = sim->addListener("127.0.0.1", 0);
        if (!other) throw std::runtime_error(other.error().message());
        otherPort = *other;
        auto tls = phoneTlsContext::create();
        if (!tls) throw std::runtime_error(tls.error().message());
        transport = std::make_unique<phoneTransport>(
            *tls,
            [](context, std::string, std::string hostPort) -> asio::awaitable<result<tcp::socket>> {
                tcp::socket socket(co_await asio::this_coro::executor);
                const auto colon = hostPort.rfind(':');
                tcp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1))));
                boost::system::error_code ec;
                co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return std::unexpected(error::fromCode(ec));
                co_return std::move(socket);
            },
            [this](const targetURL&, std::span<const derCertificate> certs) {
                // Counted before the verdict, so a refused key counts as well.
                ++keyChecks;
                return verifyPhoneKey(sim->pin(), certs);
            });
    }
    ~transportWorld() {
        transport->close();
        sim->stop();
    }

    targetURL target(unsigned short port) { return targetURL{*ipAddr::parse("127.0.0.1"), port}; }

    // A GET of the page over a connection from the transport, which then goes back to
    // the pool; reading the answer also takes in the sessions the phone sent.
    asio::awaitable<bool> fetchOnce(targetURL to, bool* resumed, bool fresh) {
        // With `fresh` set, an idle connection left by an earlier fetch cannot stand in for a new
        // handshake.
        auto getting = fresh ? transport->connect(context::background(), to) : transport->get(context::background(), to);
        auto got = co_await std::move(getting);
        if (!got) co_return false;
        auto conn = std::move(*got);
        if (resumed) *resumed = conn->tls->resumed();
        http::request<http::empty_body> req(http::verb::get, "/", 11);
        req.set(http::field::host, to.hostPort());
        boost::system::error_code ec;
        co_await http::async_write(*conn->tls, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        http::response<http::string_body> res;
        co_await http::async_read(*conn->tls, conn->buffer, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || res.result() != http::status::ok) co_return false;
        // Reached only after a complete 200 answer. On the earlier returns the connection is
        // destroyed with `conn` and never gets into the pool.
        transport->put(std::move(conn));
        co_return true;
    }

    tempDir keys;
    std::unique_ptr<phoneSim> sim;
    unsigned short otherPort = 0;
    std::atomic<int> keyChecks{0};
    // Declared last and so destroyed first: its key check uses `sim` and `keyChecks`, which must
    // still exist then.
    std::unique_ptr<phoneTransport> transport;
};

TEST(phoneTransport, aNewConnectionResumesASessionOfTheSameAddressOnly) {
    ioPool pool;
    transportWorld world;
    const auto first = world.target(world.sim->port());
    // Starts as true, so the first EXPECT_FALSE holds only if the fetch really wrote the flag.
    bool resumed = true;
    ASSERT_TRUE(pool.run(world.fetchOnce(first, &resumed, true)));
    EXPECT_FALSE(resumed);
    EXPECT_EQ(world.keyChecks, 1);

    ASSERT_TRUE(pool.run(world.fetchOnce(first, &resumed, true)));
    EXPECT_TRUE(resumed) << "the phone's session from the first connection was not resumed";
    // Still 1: a resumed handshake carries no certificate, so there is no key to check.
    EXPECT_EQ(world.keyChecks, 1);

    // The same phone on another address: its key is checked again.
    ASSERT_TRUE(pool.run(world.fetchOnce(world.target(world.otherPort), &resumed, true)));
    EXPECT_FALSE(resumed);
    EXPECT_EQ(world.keyChecks, 2);

    // A closed transport keeps no sessions.
    world.transport->close();
    ASSERT_TRUE(pool.run(world.fetchOnce(first, &resumed, true)));
    EXPECT_FALSE(resumed);
    EXPECT_EQ(world.keyChecks, 3);
}

TEST(phoneTransport, aPooledConnectionServesRequestsOnAnotherLoop) {
    ioPool first(1);
    ioPool second(1);
    transportWorld world;
    const auto to = world.target(world.sim->port());
    // Fetches 0 and 2 run on the first loop, 1 and 3 on the second, so each fetch after the first
    // finds a connection last used on the other loop.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE((i % 2 == 0 ? first : second).run(world.fetchOnce(to, nullptr, false)));
    }
    // One handshake for all four: the connection moved from loop to loop.
    EXPECT_EQ(world.keyChecks, 1);
    // Together with the single key check this shows that four requests really reached the phone
    // over one connection.
    EXPECT_EQ(world.sim->requests().size(), 4u);
}

}  // namespace
}  // namespace pelmora::testing
