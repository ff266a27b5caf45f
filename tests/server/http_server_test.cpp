#include <gtest/gtest.h>

#include "tests/server/test_http.h"

namespace pelmora {
namespace {

using testing::serverHarness;
using namespace std::chrono_literals;

TEST(loopbackServer, aSlowHeaderIsCutOffWithoutAnAnswer) {
    serverOptions options;
    options.headerTimeout = 100ms;
    serverHarness s({}, options);
    // The request never finishes its header; the server closes the connection.
    EXPECT_EQ(testing::rawExchange(s.endpoint(), "GET / HTTP/1.1\r\nHost: " + s.address() + "\r\n"), "");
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

}  // namespace
}  // namespace pelmora
