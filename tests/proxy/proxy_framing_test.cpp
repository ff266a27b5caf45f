// How the proxy passes messages of every framing: bodies of a known length, chunked and
// until-close bodies, none (HEAD, 204), a body that comes late, a header that comes in
// pieces after an informational answer or in several records, a phone that closes after
// an answer without saying so, request bodies both ways of framing, and pipelined
// requests, each arriving whole and in order with the connections still usable
// afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/device_world.h"
#include "tests/phonelink/tls_phone.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::deviceWorld;
using testing::loopbackTlsPhone;
using testing::proxyConnection;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string fixedBody() {
    std::string body(1 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return body;
}

std::string fillerValue() { return std::string(8000, 'f'); }

// Answers bodiless requests by path with a canned framing.
class cannedPhone : public loopbackTlsPhone {
public:
    explicit cannedPhone(const std::string& keyDir) : loopbackTlsPhone(keyDir) {
        start([this](tcp::socket& socket) { serveOne(socket); });
    }
    ~cannedPhone() override { stop(); }

private:
    void serveOne(tcp::socket& socket) {
        serveRequests(socket, [](const std::string& line, tlsStream& stream) {
            const bool head = line.starts_with("HEAD ");
            const std::string path = pathOf(line);
            boost::system::error_code ec;
            const auto send = [&](std::string_view bytes) { asio::write(stream, asio::buffer(bytes), ec); };
            if (path == "/fixed") {
                send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fixedBody().size()) + "\r\n\r\n");
                if (!head) send(fixedBody());
            } else if (path == "/chunked") {
                send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
            } else if (path == "/empty") {
                send("HTTP/1.1 204 No Content\r\n\r\n");
            } else if (path == "/late") {
                send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012");
                std::this_thread::sleep_for(100ms);
                send("3456789");
            } else if (path == "/split-header") {
                // An informational answer, then the real header in pieces, each a wait
                // of the proxy's header read, and the body after it.
                send("HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\nHTTP/1.1 200 OK\r\nCont");
                std::this_thread::sleep_for(30ms);
                send("ent-Length: 5\r\n");
                std::this_thread::sleep_for(30ms);
                send("\r\n");
                std::this_thread::sleep_for(30ms);
                send("split");
            } else if (path == "/big-header") {
                // Several records of header, more than one read of the proxy takes.
                std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
                for (int i = 0; i < 5; ++i) header += "X-Filler-" + std::to_string(i) + ": " + fillerValue() + "\r\n";
                send(header + "\r\nbig");
            } else if (path == "/then-close") {
                // Closed after a whole answer, without saying so: the proxy's next
                // request on this connection fails and must go out on a new one.
                send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngone");
                return false;
            } else if (path == "/until-close") {
                send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
                stream.shutdown(ec);
                return false;
            } else {
                send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            }
            return !ec;
        });
    }
};

TEST(proxyFraming, responsesOfEveryFramingArriveWholeOnAConnectionThatStaysUsable) {
    deviceWorld world;
    testing::tempDir keys;
    cannedPhone phone(keys.file("canned"));
    const std::string ip = "100.101.102.107";
    ASSERT_TRUE(world.node->mapAddress(*ipAddr::parse(ip), phone.endpoint()));
    ASSERT_TRUE(world.set->resetPin(ip, phone.pin, false));
    auto [port, cookie] = world.openAndAuthorize(ip);
    proxyConnection conn(port);
    const testing::headerList withCookie = {{"Cookie", cookie}};

    struct exchange {
        http::verb method;
        std::string path;
        http::status status;
        std::string body;
    };
    const exchange exchanges[] = {
        {http::verb::get, "/fixed", http::status::ok, fixedBody()},
        // The length is the GET's, and no body follows it.
        {http::verb::head, "/fixed", http::status::ok, ""},
        {http::verb::get, "/chunked", http::status::ok, "hello world"},
        {http::verb::get, "/empty", http::status::no_content, ""},
        {http::verb::get, "/late", http::status::ok, "0123456789"},
        {http::verb::get, "/split-header", http::status::ok, "split"},
        {http::verb::get, "/big-header", http::status::ok, "big"},
        {http::verb::get, "/then-close", http::status::ok, "gone"},
        {http::verb::get, "/chunked", http::status::ok, "hello world"},
        {http::verb::get, "/then-close", http::status::ok, "gone"},
        {http::verb::head, "/fixed", http::status::ok, ""},
        {http::verb::get, "/fixed", http::status::ok, fixedBody()},
        {http::verb::get, "/until-close", http::status::ok, "all of it"},
    };
    for (const auto& x : exchanges) {
        SCOPED_TRACE(std::string(http::to_string(x.method)) + " " + x.path);
        const auto res = conn.send(x.method, x.path, withCookie);
        EXPECT_EQ(res.result(), x.status);
        EXPECT_TRUE(res.body() == x.body) << res.body().size() << " bytes";
        if (x.method == http::verb::head) {
            EXPECT_EQ(res[http::field::content_length], std::to_string(fixedBody().size()));
        }
        if (x.path == "/big-header") {
            EXPECT_EQ(res["X-Filler-4"], fillerValue());
        }
    }
    // A body that ends with the phone's connection can end only with the client's.
    EXPECT_TRUE(conn.closedByPeer());
}

TEST(proxyFraming, requestBodiesOfBothFramingsAndPipelinedRequestsReachThePhoneInOrder) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    world.phone().clearRequests();

    // Larger than any buffer on the way.
    const std::string large(300 * 1024, 'q');
    proxyConnection conn(port);
    // A POST comes from the phone's own page, through the proxy.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    conn.send(http::verb::post, "/upload", {{"Cookie", cookie}, {"Origin", origin}}, large);

    // Chunked, then two requests in one write, all on the same connection.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie + "\r\n";
    const std::string raw = "POST /chunked HTTP/1.1\r\n" + host + "Origin: " + origin + "\r\n" +
                            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" +
                            "GET /first HTTP/1.1\r\n" + host + "\r\n" + "GET /second HTTP/1.1\r\n" + host + "\r\n";
    asio::write(conn.socket(), asio::buffer(raw));
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        http::response<http::string_body> res;
        http::read(conn.socket(), buffer, res);
        EXPECT_NE(res.result(), http::status::bad_gateway);
    }
    // And the connection is still good.
    EXPECT_EQ(conn.send(http::verb::get, "/", {{"Cookie", cookie}}).result(), http::status::ok);

    const auto seen = world.phone().requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].target, "/upload");
    EXPECT_TRUE(seen[0].body == large) << seen[0].body.size() << " bytes";
    EXPECT_EQ(seen[1].target, "/chunked");
    EXPECT_EQ(seen[1].body, "hello world");
    EXPECT_EQ(seen[2].target, "/first");
    EXPECT_EQ(seen[3].target, "/second");
    EXPECT_EQ(seen[4].target, "/");
}

}  // namespace
}  // namespace pelmora
