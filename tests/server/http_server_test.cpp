#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/server/test_http.h"
#include "tests/support/child_process.h"
#include "tests/support/chunked_bodies.h"

namespace pelmora {
namespace {

using testing::chunkExtension;
using testing::serverHarness;
namespace http = boost::beast::http;
using testing::trailerFields;
using namespace std::chrono_literals;

// A server of its own whose handler answers with the request's body, and says so when a
// field named "X-Late" (which the tests send in trailers) reached the request.
class echoServer {
public:
    explicit echoServer(serverOptions options, httpHandler handler = echo) {
        boost::asio::ip::tcp::acceptor acceptor(
            io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        endpoint_ = acceptor.local_endpoint();
        auto [ctx, cancel] = context::withCancel(context::background());
        cancel_ = cancel;
        server_ = serveLoopback(std::move(acceptor), std::move(handler), ctx, options);
        runner_ = std::thread([this] { io_.run(); });
    }
    ~echoServer() {
        server_->close();
        cancel_();
        runner_.join();
    }

    boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    std::string address() const { return endpointText(endpoint_); }

private:
    static boost::asio::awaitable<void> echo(httpExchange& e) {
        std::string body = e.req().body();
        if (e.req().find("X-Late") != e.req().end()) body += " with X-Late";
        co_await e.reply(httpExchange::status::ok, "text/plain; charset=utf-8", body + '\n');
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::function<void()> cancel_;
    std::shared_ptr<loopbackServer> server_;
    std::thread runner_;
};

std::string chunkedPost(const std::string& host, const std::string& chunks) {
    return "POST / HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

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

TEST(loopbackServer, aStreamItsHandlerEndsClosesWithTheLastChunk) {
    echoServer s({}, [](httpExchange& e) -> boost::asio::awaitable<void> {
        auto begun = co_await e.beginStream(httpExchange::status::ok, "application/x-ndjson");
        if (!begun) co_return;
        for (const std::string line : {"{\"n\":1}\n", "{\"n\":2}\n"}) {
            auto writing = e.writePart(line);
            if (!co_await std::move(writing)) co_return;
        }
    });
    for (const auto& [version, ending] : {std::pair<std::string, std::string>{"1.1", "\r\n{\"n\":2}\n\r\n0\r\n\r\n"},
                                          {"1.0", "\r\n\r\n{\"n\":1}\n{\"n\":2}\n"}}) {
        const auto raw = testing::rawExchange(s.endpoint(), "POST / HTTP/" + version + "\r\nHost: " + s.address() +
                                                                "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(raw.ends_with(ending)) << version << ": " << raw;
    }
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

// Beast's fields hold a value of at most 65533 bytes and throw past that; a trailer is
// read after the header limit was checked, so one long trailer field made the parser
// throw out of the I/O loop and end the process.
TEST(loopbackServer, aTrailerFieldTooLongToHoldIsRefusedAndTheServerGoesOn) {
    serverHarness s;
    for (const std::size_t length : {65533u, 65534u, 70000u}) {
        SCOPED_TRACE(length);
        const auto next = "GET / HTTP/1.1\r\nHost: " + s.address() + "\r\nConnection: close\r\n\r\n";
        const auto raw = testing::rawExchange(
            s.endpoint(),
            chunkedPost(s.address(), "1\r\na\r\n0\r\nX-Late: " + std::string(length, 'v') + "\r\n\r\n") + next);
        EXPECT_EQ(statusLine(raw), "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_TRUE(raw.ends_with("\r\n\r\nrequest header fields too large\n"))
            << "one answer, then the connection closed";
    }
    EXPECT_EQ(s.fetchWithoutKey(boost::beast::http::verb::get, "/").result_int(), 200);
}

// Chunk extensions count against the body limit with the chunk data, and no one of them
// may be longer than the header limit; a trailer's fields count with the header's against
// the header limit. Past a limit the request is refused and its connection closed.
TEST(loopbackServer, chunkExtensionsAndTrailersCountAgainstTheLimits) {
    serverOptions options;
    options.bodyLimit = 256 * 1024;
    echoServer s(options);
    const std::size_t headerLimit = options.headerLimit;
    const auto extension = chunkExtension;
    const auto trailer = trailerFields;
    std::string manyExtensions;
    for (int i = 0; i < 5; ++i) manyExtensions += "1" + extension(60 * 1024) + "\r\na\r\n";
    constexpr std::string_view ok = "HTTP/1.1 200 OK";
    constexpr std::string_view tooLarge = "HTTP/1.1 413 Payload Too Large";
    constexpr std::string_view fieldsTooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
    struct {
        const char* name;
        std::string chunks;
        std::string_view status;
        std::string body;  // of an answer that passed
    } cases[] = {
        {"a short extension and trailer", "5;name=value\r\nhello\r\n0;last\r\nX-Late: 1\r\n\r\n", ok, "hello\n"},
        {"an extension of half the header limit", "5" + extension(headerLimit / 2) + "\r\nhello\r\n0\r\n\r\n", ok,
         "hello\n"},
        {"a trailer of a hundred fields", "5\r\nhello\r\n0\r\n" + trailer(100) + "\r\n", ok, "hello\n"},
        {"an extension longer than the header limit", "1" + extension(headerLimit + 1) + "\r\na\r\n0\r\n\r\n",
         tooLarge, ""},
        {"an extension of a mebibyte", "1" + extension(1024 * 1024) + "\r\na\r\n0\r\n\r\n", tooLarge, ""},
        {"extensions longer than the body limit together", manyExtensions + "0\r\n\r\n", tooLarge, ""},
        {"a last chunk's extension longer than the header limit", "0" + extension(headerLimit + 1) + "\r\n\r\n",
         tooLarge, ""},
        {"a trailer longer than the header limit", "1\r\na\r\n0\r\n" + trailer(headerLimit / 8) + "\r\n",
         fieldsTooLarge, ""},
        {"a trailer of a mebibyte", "1\r\na\r\n0\r\n" + trailer(1024 * 1024 / 11) + "\r\n", fieldsTooLarge, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A request behind it on the same connection is served only after an answer that
        // passed.
        const auto next = "GET /next HTTP/1.1\r\nHost: " + s.address() + "\r\nConnection: close\r\n\r\n";
        const auto raw = testing::rawExchange(s.endpoint(), chunkedPost(s.address(), c.chunks) + next);
        EXPECT_EQ(statusLine(raw), c.status);
        const auto answers = [&] {
            std::size_t n = 0;
            for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++n;
            return n;
        }();
        if (c.status == ok) {
            EXPECT_NE(raw.find("\r\n\r\n" + c.body + "HTTP/1.1 200 OK"), std::string::npos) << "no trailer field kept";
            EXPECT_EQ(answers, 2u);
        } else {
            EXPECT_EQ(answers, 1u);
        }
    }
}

// A chunked body that breaks the framing is answered 400 and its connection closed.
TEST(loopbackServer, malformedChunkedBodiesGetABadRequest) {
    echoServer s({});
    for (const auto& c : testing::malformedChunks()) {
        SCOPED_TRACE(c.name);
        const auto next = "GET /next HTTP/1.1\r\nHost: " + s.address() + "\r\n\r\n";
        const auto raw = testing::rawExchange(s.endpoint(), chunkedPost(s.address(), c.chunks) + next);
        EXPECT_EQ(statusLine(raw), "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(raw.ends_with("\r\n\r\nbad request\n")) << "one answer, then the connection closed";
    }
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
