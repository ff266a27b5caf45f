#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/server/test_http.h"
#include "tests/support/child_process.h"

namespace pelmora {
namespace {

using testing::serverHarness;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

TEST(loopbackServer, aSlowHeaderIsCutOffWithoutAnAnswer) {
    serverOptions options;
    options.headerTimeout = 100ms;
    serverHarness s({}, options);
    // The request never finishes its header; the server closes the connection.
    EXPECT_EQ(testing::rawExchange(s.endpoint(), "GET / HTTP/1.1\r\nHost: " + s.address() + "\r\n"), "");
}

TEST(loopbackServer, aBodyThatStopsArrivingEndsItsConnectionWithoutAnAnswer) {
    serverOptions options;
    options.bodyIdleTimeout = 200ms;
    serverHarness s({}, options);
    const std::string head = "POST /api/state HTTP/1.1\r\nHost: " + s.address() + "\r\nX-Key: " + s.key() + "\r\n";
    // A body of known length and a chunked one, each stopping part way.
    for (const std::string& bytes : {head + "Content-Length: 10\r\n\r\nabc",
                                     head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(testing::rawExchange(s.endpoint(), bytes), "");
    }
}

TEST(loopbackServer, aBodyWhosePiecesComeWithinTheBoundIsReadHoweverLongItTakes) {
    serverOptions options;
    options.bodyIdleTimeout = 500ms;
    serverHarness s({}, options);
    testing::rawConnection conn(s.endpoint());
    conn.send("POST /api/state HTTP/1.1\r\nHost: " + s.address() + "\r\nX-Key: " + s.key() +
              "\r\nContent-Length: 8\r\n\r\n");
    // Each gap stays under the bound while the whole body takes longer: only the gap
    // between pieces is bounded.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        conn.send("x");
    }
    EXPECT_EQ(conn.read().result_int(), 200);
}

TEST(loopbackServer, anEventStreamOutlivesTheHeaderAndBodyBounds) {
    serverOptions options;
    options.headerTimeout = 100ms;
    options.bodyIdleTimeout = 100ms;
    serverHarness s({}, options);
    http::request<http::string_body> req(http::verb::get, "/api/events", 11);
    req.set(http::field::host, s.address());
    req.set("X-Key", s.key());
    testing::eventStream stream(s.endpoint(), req);
    EXPECT_TRUE(stream.nextData().starts_with("data: {"));
    // The client says nothing more; the stream is quiet for several of both bounds.
    std::this_thread::sleep_for(600ms);
    s.h().push({{"type", "network_changed"}});
    EXPECT_EQ(stream.nextData(), R"(data: {"type":"network_changed"})");
}

TEST(loopbackServer, atItsCapTheOldestConnectionWithoutTheKeyMakesRoomForANewOne) {
    serverOptions options;
    options.connectionLimit = 3;
    // Only the cap closes connections here.
    options.headerTimeout = 60s;
    serverHarness s({}, options);
    const std::string keyed = "GET /api/state HTTP/1.1\r\nHost: " + s.address() + "\r\nX-Key: " + s.key() + "\r\n\r\n";
    const std::string stranger = "GET /api/state HTTP/1.1\r\nHost: " + s.address() + "\r\n\r\n";
    using testing::rawConnection;

    // Each connection has been answered, so the server holds them in this order: the
    // user's, which showed the key, then two strangers', which did not.
    rawConnection user(s.endpoint());
    EXPECT_EQ(user.exchange(keyed).result_int(), 200);
    rawConnection first(s.endpoint());
    EXPECT_EQ(first.exchange(stranger).result_int(), 403);
    rawConnection second(s.endpoint());
    EXPECT_EQ(second.exchange(stranger).result_int(), 403);

    // At the cap, a new connection is still served; the oldest stranger's made room.
    rawConnection fresh(s.endpoint());
    EXPECT_EQ(fresh.exchange(keyed).result_int(), 200);
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_EQ(second.exchange(stranger).result_int(), 403);
    EXPECT_EQ(user.exchange(keyed).result_int(), 200);

    rawConnection another(s.endpoint());
    EXPECT_EQ(another.exchange(keyed).result_int(), 200);
    EXPECT_TRUE(second.closedByPeer());

    // Every connection has shown the key: a newcomer comes in past the cap, and none of
    // them is closed for it.
    rawConnection beyond(s.endpoint());
    EXPECT_EQ(beyond.exchange(keyed).result_int(), 200);
    for (auto* kept : {&user, &fresh, &another}) EXPECT_EQ(kept->exchange(keyed).result_int(), 200);
}

TEST(loopbackServer, servesPipelinedRequestsInOrderOnOneConnection) {
    serverHarness s;
    const auto get = [&](const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: " + s.address() + "\r\n" + extra + "\r\n";
    };
    const auto raw = testing::rawExchange(
        s.endpoint(), get("/logo.svg") + get("/missing") + get("/ui.css", "Connection: close\r\n"));
    const auto first = raw.find("HTTP/1.1 200 OK");
    const auto second = raw.find("HTTP/1.1 404 Not Found");
    const auto third = raw.find("HTTP/1.1 200 OK", first + 1);
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_NE(third, std::string::npos);
    EXPECT_LT(second, third);
    EXPECT_NE(raw.find("image/svg+xml"), std::string::npos);
    EXPECT_NE(raw.find("text/css"), std::string::npos);
}

TEST(loopbackServer, malformedRequestsGetABadRequest) {
    serverHarness s;
    for (const std::string& bytes : {std::string("GARBAGE\r\n\r\n"), "GET / HTTP/1.1\r\nHost " + s.address() + "\r\n\r\n"}) {
        SCOPED_TRACE(bytes);
        const auto raw = testing::rawExchange(s.endpoint(), bytes);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    }
}

TEST(loopbackServer, oversizedBodiesAreRefused) {
    serverOptions options;
    options.bodyLimit = 1000;
    serverHarness s({}, options);
    const auto r = s.fetch(boost::beast::http::verb::post, "/api/restart", {}, std::string(2000, 'x'));
    EXPECT_EQ(r.result_int(), 413);
}

TEST(loopbackServer, closingStopsAcceptingNewConnections) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto endpoint = acceptor.local_endpoint();
    auto server = serveLoopback(std::move(acceptor),
                                [](httpExchange& e) { return e.replyText(httpExchange::status::ok, "hi"); },
                                context::background());
    std::thread runner([&] { io.run(); });
    boost::beast::http::request<boost::beast::http::string_body> req(boost::beast::http::verb::get, "/", 11);
    EXPECT_EQ(testing::roundTrip(endpoint, req).body(), "hi\n");
    server->close();
    runner.join();  // the accept loop was the only work left
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket socket(client);
    boost::system::error_code ec;
    socket.connect(endpoint, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// Closed while connections keep arriving, on a pool as the core runs it: the accept
// loop's two waits, for a connection and for the close, end together on several pool
// threads. A fault there shows under the sanitizers, in some of the rounds.
TEST(loopbackServer, closingWhileConnectionsArriveOnAPoolEndsTheLoop) {
    constexpr int rounds = 40;
    constexpr int poolThreads = 8;
    constexpr int clientThreads = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        boost::asio::ip::tcp::acceptor acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        const auto endpoint = acceptor.local_endpoint();
        auto server = serveLoopback(std::move(acceptor),
                                    [](httpExchange& e) { return e.replyText(httpExchange::status::ok, "hi"); },
                                    context::background());
        std::vector<std::thread> pool;
        for (int i = 0; i < poolThreads; ++i) pool.emplace_back([&] { io.run(); });
        std::atomic<int> connected = 0;
        std::atomic<bool> refused = false;
        std::atomic<bool> stop = false;
        std::vector<std::thread> clients;
        for (int i = 0; i < clientThreads; ++i) {
            clients.emplace_back([&] {
                while (!stop) {
                    boost::asio::io_context client;
                    boost::asio::ip::tcp::socket socket(client);
                    boost::system::error_code ec;
                    socket.connect(endpoint, ec);
                    if (!ec) ++connected;
                    if (ec == boost::asio::error::connection_refused) refused = true;
                }
            });
        }
        const bool busy = testing::eventually([&] { return connected.load() >= 20; });
        server->close();
        const bool closed = testing::eventually([&] { return refused.load(); });
        stop = true;
        for (auto& t : clients) t.join();
        work.reset();
        io.stop();
        for (auto& t : pool) t.join();
        ASSERT_TRUE(busy) << "no connections arrived";
        ASSERT_TRUE(closed) << "the listener stayed open after the close";
    }
}

}  // namespace
}  // namespace pelmora
