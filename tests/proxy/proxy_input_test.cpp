// What the proxy does with messages it cannot read, from either side: a chunked body
// whose extensions or trailer pass the header or body limits, a trailer field longer
// than Beast's fields hold, and broken chunk framing. A client's request is answered
// (431, 413 or 400) and its connection closed; a phone's answer ends the client's
// connection before the body is whole. Either way the proxy goes on serving.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "tests/phonelink/tls_phone.h"
#include "tests/support/chunked_bodies.h"
#include "tests/support/device_world.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::deviceWorld;
using testing::loopbackTlsPhone;
using testing::proxyConnection;
using tcp = asio::ip::tcp;

// The proxy's bound on a request's and an answer's header.
constexpr std::size_t headerLimit = 64 * 1024;

const auto extension = testing::chunkExtension;
const auto trailerOf = testing::trailerFields;

std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// A chunked POST of the phone's own page, with the cookie.
std::string chunkedPost(std::uint16_t port, const std::string& cookie, const std::string& chunks) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "POST /upload HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\nCookie: " + cookie +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string getNext(std::uint16_t port, const std::string& cookie) {
    return "GET /next HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
           "\r\nConnection: close\r\n\r\n";
}

// The answers that `raw` holds whole, in order.
std::vector<testing::response> wholeAnswers(const std::string& raw) {
    std::vector<testing::response> whole;
    for (std::string_view rest(raw); !rest.empty();) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        const auto used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
        if (ec || !parser.is_done()) break;
        whole.push_back(parser.release());
        rest.remove_prefix(used);
    }
    return whole;
}

// A trailer field longer than Beast's fields can hold made the parser throw, out of
// the loop that served the connection.
TEST(proxyInput, aClientsTrailerFieldTooLongToHoldIsRefusedAndTheProxyGoesOn) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    for (const std::size_t length : {65534u, 70000u}) {
        SCOPED_TRACE(length);
        proxyConnection conn(port);
        const auto raw = conn.exchangeRaw(
            chunkedPost(port, cookie, "5\r\nhello\r\n0\r\nX-Late: " + std::string(length, 'v') + "\r\n\r\n") +
            getNext(port, cookie));
        EXPECT_EQ(statusLine(raw), "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_TRUE(raw.ends_with("\r\n\r\nrequest header fields too large\n")) << "one answer, then closed";
    }
    EXPECT_EQ(testing::fetch(port, http::verb::get, "/", {{"Cookie", cookie}}).result(), http::status::ok);
}

// Chunk extensions count against the header limit one by one; a trailer's fields count
// with the header's against it. Past a limit the request is refused and its connection
// closed; within them the body reaches the phone and the connection goes on.
TEST(proxyInput, aClientsChunkExtensionsAndTrailersCountAgainstTheLimits) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    // The phone's own answer: it has no "/upload".
    constexpr std::string_view passed = "HTTP/1.1 404 Not Found";
    constexpr std::string_view tooLarge = "HTTP/1.1 413 Payload Too Large";
    constexpr std::string_view fieldsTooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
    struct {
        const char* name;
        std::string chunks;
        std::string_view status;
        std::string text;
    } cases[] = {
        {"a short extension and trailer", "5;name=value\r\nhello\r\n0;last\r\nX-Late: 1\r\n\r\n", passed, ""},
        {"an extension of half the header limit", "5" + extension(headerLimit / 2) + "\r\nhello\r\n0\r\n\r\n", passed,
         ""},
        {"a trailer of a hundred fields", "5\r\nhello\r\n0\r\n" + trailerOf(100) + "\r\n", passed, ""},
        {"an extension longer than the header limit", "5" + extension(headerLimit + 1) + "\r\nhello\r\n0\r\n\r\n",
         tooLarge, "payload too large\n"},
        {"an extension of a mebibyte", "5" + extension(1024 * 1024) + "\r\nhello\r\n0\r\n\r\n", tooLarge,
         "payload too large\n"},
        {"a trailer longer than the header limit", "5\r\nhello\r\n0\r\n" + trailerOf(headerLimit / 8) + "\r\n",
         fieldsTooLarge, "request header fields too large\n"},
        {"a trailer of a mebibyte", "5\r\nhello\r\n0\r\n" + trailerOf(1024 * 1024 / 11) + "\r\n", fieldsTooLarge,
         "request header fields too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.phone().clearRequests();
        proxyConnection conn(port);
        const auto raw = conn.exchangeRaw(chunkedPost(port, cookie, c.chunks) + getNext(port, cookie));
        EXPECT_EQ(statusLine(raw), c.status);
        if (c.status == passed) {
            EXPECT_EQ(wholeAnswers(raw).size(), 2u);
            const auto seen = world.phone().requests();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].body, "hello");
            EXPECT_EQ(seen[1].target, "/next");
        } else {
            EXPECT_TRUE(raw.ends_with("\r\n\r\n" + c.text)) << "one answer, then closed";
            for (const auto& request : world.phone().requests()) EXPECT_NE(request.target, "/next");
        }
    }
}

// Broken chunk framing from the client is answered 400 and its connection closed.
TEST(proxyInput, aClientsMalformedChunkedBodyGetsABadRequest) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    for (const auto& c : testing::malformedChunks()) {
        SCOPED_TRACE(c.name);
        proxyConnection conn(port);
        const auto raw = conn.exchangeRaw(chunkedPost(port, cookie, c.chunks) + getNext(port, cookie));
        EXPECT_EQ(statusLine(raw), "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(raw.ends_with("\r\n\r\nbad request\n")) << "one answer, then closed";
    }
    EXPECT_EQ(testing::fetch(port, http::verb::get, "/", {{"Cookie", cookie}}).result(), http::status::ok);
}

// Answers each request by its path with a chunked body of the shape the path names.
class chunkingPhone : public loopbackTlsPhone {
public:
    explicit chunkingPhone(const std::string& keyDir) : loopbackTlsPhone(keyDir) {
        start([this](tcp::socket& socket) { serveAll(socket); });
    }
    ~chunkingPhone() override { stop(); }

    static std::string chunksFor(const std::string& path) {
        if (path == "/fine") return "5;name=value\r\nhello\r\n0;last\r\nX-Late: 1\r\n\r\n";
        if (path == "/half-extension") return "5" + extension(headerLimit / 2) + "\r\nhello\r\n0\r\n\r\n";
        if (path == "/hundred-trailer-fields") return "5\r\nhello\r\n0\r\n" + trailerOf(100) + "\r\n";
        if (path == "/long-trailer-field") return "5\r\nhello\r\n0\r\nX-Late: " + std::string(65534, 'v') + "\r\n\r\n";
        if (path == "/long-extension") return "5" + extension(headerLimit + 1) + "\r\nhello\r\n0\r\n\r\n";
        if (path == "/mebibyte-extension") return "5" + extension(1024 * 1024) + "\r\nhello\r\n0\r\n\r\n";
        if (path == "/long-trailer") return "5\r\nhello\r\n0\r\n" + trailerOf(headerLimit / 8) + "\r\n";
        if (path == "/mebibyte-trailer") return "5\r\nhello\r\n0\r\n" + trailerOf(1024 * 1024 / 11) + "\r\n";
        if (path == "/not-hexadecimal") return "5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n";
        if (path == "/no-line-end") return "5\r\nhelloXX0\r\n\r\n";
        return "0\r\n\r\n";
    }

private:
    void serveAll(tcp::socket& socket) {
        serveRequests(socket, [](const std::string& line, tlsStream& stream) {
            boost::system::error_code ec;
            asio::write(stream,
                        asio::buffer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunksFor(pathOf(line))),
                        ec);
            return !ec;
        });
    }
};

// A phone's answer the proxy cannot read is a forwarding error (502) while none of it
// has left; once its header and what came before the fault have reached the client, the
// client's connection ends with the body short of its last chunk. Either way the proxy
// goes on serving. An answer that passes arrives whole, without the phone's extensions
// and trailer, on a connection that stays usable.
TEST(proxyInput, aPhonesAnswerPastTheLimitsOrMalformedEndsTheClientsConnection) {
    deviceWorld world;
    testing::tempDir keys;
    chunkingPhone phone(keys.file("chunking"));
    const std::string ip = "100.101.102.108";
    ASSERT_TRUE(world.node->mapAddress(*ipAddr::parse(ip), phone.endpoint()));
    ASSERT_TRUE(world.set->resetPin(ip, phone.pin, false));
    auto [port, cookie] = world.openAndAuthorize(ip);
    struct {
        const char* path;
        bool whole;
    } cases[] = {
        {"/fine", true},
        {"/half-extension", true},
        {"/hundred-trailer-fields", true},
        {"/long-trailer-field", false},
        {"/long-extension", false},
        {"/mebibyte-extension", false},
        {"/long-trailer", false},
        {"/mebibyte-trailer", false},
        {"/not-hexadecimal", false},
        {"/no-line-end", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        proxyConnection conn(port);
        const std::string get = "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nCookie: " + cookie + "\r\n\r\n";
        const auto raw = conn.exchangeRaw(get + getNext(port, cookie));
        const auto whole = wholeAnswers(raw);
        if (c.whole) {
            EXPECT_EQ(statusLine(raw), "HTTP/1.1 200 OK");
            ASSERT_EQ(whole.size(), 2u) << "the body whole, then the next answer";
            EXPECT_EQ(whole[0].body(), "hello");
            EXPECT_EQ(raw.find("X-Late"), std::string::npos);
            EXPECT_EQ(raw.find("name=value"), std::string::npos);
        } else if (statusLine(raw) == "HTTP/1.1 502 Bad Gateway") {
            // The fault came before any of the answer had left: a forwarding error, after
            // which the client's connection goes on.
            ASSERT_EQ(whole.size(), 2u);
            EXPECT_EQ(whole[0].body(), "");
        } else {
            EXPECT_EQ(statusLine(raw), "HTTP/1.1 200 OK");
            EXPECT_TRUE(whole.empty()) << "the body ends short and nothing follows it";
        }
    }
    EXPECT_EQ(testing::fetch(port, http::verb::get, "/fine", {{"Cookie", cookie}}).body(), "hello");
}

}  // namespace
}  // namespace pelmora
