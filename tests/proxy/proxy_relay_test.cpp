// The proxy's long-lived traffic: websockets relayed as raw bytes after the phone's 101,
// the idle timer around them, a phone that comes back with another key, and a phone
// that stops answering in the middle of a response.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <openssl/err.h>

#include "core/phonelink/relay.h"
#include "tests/support/device_world.h"
#include "tests/phonelink/tls_phone.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::deviceWorld;
using testing::fetch;
using testing::headerValues;
using testing::phoneIP;
using testing::loopbackTlsPhone;
using testing::proxyConnection;
using verb = beast::http::verb;
using status = beast::http::status;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string echoOnce(websocket::stream<tcp::socket&>& ws, const std::string& message, bool binary) {
    ws.binary(binary);
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(ws.got_binary(), binary);
    return beast::buffers_to_string(buffer.data());
}

TEST(proxyWebsocket, echoesThroughTheProxyBothWays) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    proxyConnection conn(port);
    auto ws = conn.upgrade("/ws", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    ws->read_message_max(8 << 20);

    EXPECT_EQ(echoOnce(*ws, "hello", false), "hello");
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
    EXPECT_EQ(echoOnce(*ws, large, true), large);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const std::string small(1024, static_cast<char>('a' + i % 26));
        ASSERT_EQ(echoOnce(*ws, small, true), small);
    }
    EXPECT_EQ(world.set->proxyFor(phoneIP)->activeWebsockets(), 1);
    ws->close(websocket::close_code::normal);

    std::optional<loggedRequest> upgrade;
    for (const auto& r : world.phone().requests())
        if (r.target == "/ws") upgrade = r;
    ASSERT_TRUE(upgrade);
    EXPECT_TRUE(headerValues(*upgrade, "Cookie").empty());
    EXPECT_EQ(headerValues(*upgrade, "Origin"), std::vector<std::string>{"https://100.101.102.103:47820"});
    EXPECT_EQ(headerValues(*upgrade, "Host"), std::vector<std::string>{"100.101.102.103:47820"});
    EXPECT_TRUE(testing::eventually([&] { return world.set->proxyFor(phoneIP)->activeWebsockets() == 0; }));
}

TEST(proxyWebsocket, anOpenedWebsocketLeavesSpareConnectionsForTheNextOnes) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    auto& transport = world.set->proxyFor(phoneIP)->transport();
    const auto stays = [&](std::size_t idle) {
        std::this_thread::sleep_for(150ms);
        return transport.idle() == idle;
    };
    const std::vector<std::pair<std::string, std::string>> upgrade = {{"Connection", "Upgrade"},
                                                                      {"Upgrade", "websocket"}};

    // Refused requests and plain ones make none.
    {
        proxyConnection refused(port);
        EXPECT_EQ(refused.send(verb::get, "/ws", upgrade).result(), status::forbidden);
        EXPECT_TRUE(stays(0));
        proxyConnection plain(port);
        EXPECT_EQ(plain.send(verb::get, "/", {{"Cookie", cookie}}).result(), status::ok);
        EXPECT_TRUE(stays(1));  // the request's own connection, back in the pool
    }

    // The first websocket takes the pooled connection and two spares follow; the next
    // one takes a spare, and another is made in its place.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    proxyConnection first(port);
    auto ws1 = first.upgrade("/ws", {{"Cookie", cookie}, {"Origin", origin}});
    EXPECT_TRUE(testing::eventually([&] { return transport.idle() == proxy::spareConnections; }));
    proxyConnection second(port);
    auto ws2 = second.upgrade("/ws", {{"Cookie", cookie}, {"Origin", origin}});
    EXPECT_EQ(echoOnce(*ws2, "through a spare", false), "through a spare");
    EXPECT_TRUE(testing::eventually([&] { return transport.idle() == proxy::spareConnections; }));
    EXPECT_TRUE(stays(proxy::spareConnections));
    EXPECT_EQ(echoOnce(*ws1, "still open", false), "still open");
}

TEST(proxyWebsocket, relaysAPhonesFrameStreamInOrder) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize();
    proxyConnection conn(port);
    auto ws = conn.upgrade("/ws?stream=1&rate=0&size=65536&count=200", {{"Cookie", cookie}});
    beast::flat_buffer buffer;
    for (std::uint64_t expected = 0; expected < 200; ++expected) {
        buffer.clear();
        ws->read(buffer);
        ASSERT_EQ(buffer.size(), 65536u);
        std::uint64_t seq = 0;
        const auto* bytes = static_cast<const unsigned char*>(buffer.data().data());
        for (int i = 0; i < 8; ++i) seq |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        ASSERT_EQ(seq, expected);
    }
}

// Starts the phone, known under a second address too, and trusts both.
void startPhoneUnderTwoAddresses(deviceWorld& world) {
    world.startPhone();
    world.trust();
    world.trust(testing::otherPhoneIP);
    auto other = ipAddr::parse(testing::otherPhoneIP);
    ASSERT_TRUE(world.node->mapAddress(*other, {asio::ip::address_v4::loopback(), world.phone().port()}));
}

TEST(proxyIdle, anOpenWebsocketKeepsAnUnselectedProxyAndItsEndLetsItGo) {
    testing::worldOptions options;
    options.idleInterval = 50ms;
    deviceWorld world(options);
    startPhoneUnderTwoAddresses(world);

    auto [port, cookie] = world.openAndAuthorize();
    auto conn = std::make_unique<proxyConnection>(port);
    auto ws = conn->upgrade("/ws", {{"Cookie", cookie}});
    // Another phone is selected now: this proxy has its idle timer, and the websocket.
    ASSERT_TRUE(world.set->open(testing::otherPhoneIP, "Other"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(world.set->endpoint(phoneIP), phoneIP);
    EXPECT_EQ(echoOnce(*ws, "still here", false), "still here");

    ws->close(websocket::close_code::normal);
    ws.reset();
    conn.reset();
    EXPECT_TRUE(testing::eventually([&] { return world.set->endpoint(phoneIP).empty(); }));
    // The idle timer's thread takes the proxy out of the set and then closes it.
    EXPECT_TRUE(testing::eventually([&] { return testing::connectionRefused(port); }));
    // The selected proxy has no timer at all.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(world.set->endpoint(testing::otherPhoneIP), testing::otherPhoneIP);
}

TEST(proxyIdle, eachRequestPutsTheCloseOffByAWholeIntervalAndTheLastIsFollowedByIt) {
    testing::worldOptions options;
    options.idleInterval = 300ms;
    deviceWorld world(options);
    startPhoneUnderTwoAddresses(world);
    auto [port, cookie] = world.openAndAuthorize();
    ASSERT_TRUE(world.set->open(testing::otherPhoneIP, "Other"));
    // Requests a third of the interval apart, for three intervals: the proxy stays.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 900ms) {
        ASSERT_EQ(fetch(port, verb::get, "/", {{"Cookie", cookie}}).result(), status::ok);
        std::this_thread::sleep_for(100ms);
    }
    const auto last = std::chrono::steady_clock::now();
    ASSERT_EQ(fetch(port, verb::get, "/", {{"Cookie", cookie}}).result(), status::ok);
    ASSERT_TRUE(testing::eventually([&] { return world.set->endpoint(phoneIP).empty(); }));
    // Not before a whole interval after the last request.
    EXPECT_GE(std::chrono::steady_clock::now() - last, 300ms);
}

TEST(proxyIdle, reopeningAPhoneGivesANewProxyOnItsPortWithANewSecret) {
    testing::worldOptions options;
    options.idleInterval = 50ms;
    deviceWorld world(options);
    world.startPhone();
    world.trust();
    world.trust(testing::otherPhoneIP);
    auto [port, cookie] = world.openAndAuthorize();
    ASSERT_TRUE(world.set->open(testing::otherPhoneIP, "Other"));
    ASSERT_TRUE(testing::eventually([&] { return world.set->endpoint(phoneIP).empty(); }));
    // Out of the set first, then closed: its port is free once nothing listens there.
    ASSERT_TRUE(testing::eventually([&] { return testing::connectionRefused(port); }));

    // The proxy's listener closed with it, and outgoing connections of other programs
    // may take the free port meanwhile, which leaves the rule nothing to show.
    testing::portHold hold(port);
    if (!hold.held()) GTEST_SKIP() << "another program took port " << port << " after the proxy closed";
    hold.release();
    auto reopened = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->port, port);
    EXPECT_EQ(fetch(port, verb::get, "/", {{"Cookie", cookie}}).result(), status::forbidden);
}

TEST(proxyPin, aPhoneWithAnotherKeyGets502AndEachAttemptIsReported) {
    deviceWorld world;
    world.startPhone();
    world.trust();
    const std::string oldPin = world.phone().pin();
    auto [port, cookie] = world.openAndAuthorize();
    ASSERT_EQ(fetch(port, verb::get, "/", {{"Cookie", cookie}}).result(), status::ok);

    world.startPhone(true);
    const std::string newPin = world.phone().pin();
    ASSERT_NE(newPin, oldPin);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto res = fetch(port, verb::get, "/", {{"Cookie", cookie}});
        EXPECT_EQ(res.result(), status::bad_gateway);
        EXPECT_EQ(res.body(), "");
        ASSERT_TRUE(world.waitForEvents("pin_mismatch", static_cast<std::size_t>(attempt)));
    }
    std::vector<std::map<std::string, std::string>> mismatches;
    for (auto& e : world.events())
        if (e["type"] == "pin_mismatch") mismatches.push_back(e);
    ASSERT_EQ(mismatches.size(), 2u);
    EXPECT_EQ(mismatches[0], (std::map<std::string, std::string>{
                                 {"type", "pin_mismatch"}, {"ip", phoneIP}, {"name", "Test Phone"},
                                 {"oldPin", oldPin}, {"newPin", newPin}}));
    // Refused during the handshake: no request, header or cookie reached the phone.
    EXPECT_TRUE(world.phone().requests().empty());
    EXPECT_EQ(world.set->pinFor(phoneIP), oldPin);
}

// A TLS phone that answers every request with a header promising a long body, sends a
// little of it and then says nothing more; or, with `answeredPerConnection` set, answers
// that many requests of each connection in full and then reads the next one and says
// nothing at all. It counts the connections that the other side closed.
class stallingPhone : public loopbackTlsPhone {
public:
    explicit stallingPhone(const std::string& keyDir, int answeredPerConnection = -1)
        : loopbackTlsPhone(keyDir), answered_(answeredPerConnection) {
        start([this](tcp::socket& socket) { serveOne(socket); });
    }
    ~stallingPhone() override { stop(); }

    std::atomic<int> requests{0};
    std::atomic<int> closedByOtherSide{0};

private:
    void serveOne(tcp::socket& socket) {
        asio::ssl::stream<tcp::socket&> stream(socket, tls_);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        std::string received;
        char chunk[4096];
        for (int served = 0;; ++served) {
            std::size_t end;
            while ((end = received.find("\r\n\r\n")) == std::string::npos) {
                const auto n = stream.read_some(asio::buffer(chunk), ec);
                if (ec) return;
                received.append(chunk, n);
            }
            received.erase(0, end + 4);
            ++requests;
            if (answered_ < 0) {
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n0123456789";
                asio::write(stream, asio::buffer(head), ec);
                break;
            }
            if (served == answered_) break;
            asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
            if (ec) return;
        }
        while (!ec) stream.read_some(asio::buffer(chunk), ec);
        ++closedByOtherSide;
    }

    const int answered_;
};

// A TLS phone that answers an upgrade with 101 and then streams `total` bytes of
// `streamPattern` as fast as OpenSSL writes them, and closes; any other request gets
// a short 200. Far faster than any client of these tests reads, so the proxy always
// finds its side backed up; `backedUp` counts the streams whose socket once took no
// more, which happens when the proxy has stopped reading.
constexpr std::size_t patternPeriod = 1048583;  // prime: no chunk size divides it

const std::vector<char>& streamPattern() {
    static const std::vector<char> pattern = [] {
        std::vector<char> bytes(2 * patternPeriod);
        std::uint32_t x = 2463534242u;
        for (std::size_t i = 0; i < patternPeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[i] = bytes[i + patternPeriod] = static_cast<char>(x);
        }
        return bytes;
    }();
    return pattern;
}

// What a phone reads up to the end of the request's header (and any bytes behind it);
// empty when the connection ended first.
std::string readRequestHeader(SSL* ssl) {
    std::string received;
    char chunk[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return {};
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

// Asks the proxy on `port` for the phone's websocket; the bytes that came behind the
// 101's header.
std::string openWebsocket(proxyConnection& conn, std::uint16_t port, const std::string& cookie) {
    const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    asio::write(conn.socket(), asio::buffer(req));
    std::string pending;
    char chunk[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
        const auto n = conn.socket().read_some(asio::buffer(chunk));
        pending.append(chunk, n);
    }
    EXPECT_EQ(pending.rfind("HTTP/1.1 101", 0), 0u) << pending;
    pending.erase(0, pending.find("\r\n\r\n") + 4);
    return pending;
}

class streamingPhone : public loopbackTlsPhone {
public:
    streamingPhone(const std::string& keyDir, std::size_t total, int maxVersion)
        : loopbackTlsPhone(keyDir), total_(total), maxVersion_(maxVersion) {
        start([this](tcp::socket& socket) { serveOne(socket); });
    }
    ~streamingPhone() override { stop(); }

    std::size_t backedUp() const { return backedUp_.load(); }

private:
    void serveOne(tcp::socket& socket) {
        SSL* ssl = SSL_new(tls_.native_handle());
        SSL_set_max_proto_version(ssl, maxVersion_);
        SSL_set_fd(ssl, socket.native_handle());
        if (SSL_accept(ssl) == 1) {
            const std::string header = readRequestHeader(ssl);
            if (header.find("Upgrade: websocket") != std::string::npos) {
                stream(ssl);
            } else if (!header.empty()) {
                const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                SSL_write(ssl, ok.data(), static_cast<int>(ok.size()));
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
    }

    // Writes all of `size` bytes on the non-blocking socket `fd`, waiting whenever it
    // takes no more; the first such wait counts the stream as backed up.
    bool writeAll(SSL* ssl, int fd, const char* data, int size, bool& waited) {
        for (;;) {
            // SSL_get_error reads the thread's error queue, where a refused key update
            // (TLS 1.2 has none) leaves its error.
            ERR_clear_error();
            const int n = SSL_write(ssl, data, size);
            if (n > 0) return true;
            const int reason = SSL_get_error(ssl, n);
            if (reason != SSL_ERROR_WANT_WRITE && reason != SSL_ERROR_WANT_READ) return false;
            if (!waited) {
                waited = true;
                ++backedUp_;
            }
            pollfd ready{fd, static_cast<short>(reason == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        }
    }

    void stream(SSL* ssl) {
        const std::string_view head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
        const int fd = SSL_get_fd(ssl);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
        bool waited = false;
        const char* pattern = streamPattern().data();
        for (std::size_t sent = 0, part = 0; sent < total_; ++part) {
            // Now and then a key update (asking for ours, every other time) and a new
            // session ticket, as a long-lived phone connection may see: the first
            // before the proxy reads in bulk, the others after.
            if (part % 16 == 1) {
                SSL_key_update(ssl, part % 32 == 1 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
                SSL_new_session_ticket(ssl);
            }
            const std::size_t n = std::min<std::size_t>(1 << 20, total_ - sent);
            if (!writeAll(ssl, fd, pattern + sent % patternPeriod, static_cast<int>(n), waited)) return;
            sent += n;
        }
        if (::fcntl(fd, F_SETFL, flags) < 0) return;
        SSL_shutdown(ssl);
    }

    const std::size_t total_;
    const int maxVersion_;
    std::atomic<std::size_t> backedUp_{0};
};

// Reads `count` bytes of the stream that began `offset` bytes ago; false on the first
// byte that differs or an early end.
bool readPattern(tcp::socket& socket, std::string& pending, std::size_t offset, std::size_t count) {
    const char* pattern = streamPattern().data();
    std::vector<char> chunk(256 * 1024);
    for (std::size_t done = 0; done < count;) {
        std::size_t n = std::min(pending.size(), count - done);
        if (n > 0) {
            if (std::memcmp(pending.data(), pattern + (offset + done) % patternPeriod, n) != 0) return false;
            pending.erase(0, n);
        } else {
            boost::system::error_code ec;
            n = std::min(socket.read_some(asio::buffer(chunk.data(), std::min(chunk.size(), count - done)), ec),
                         count - done);
            if (ec) return false;
            if (std::memcmp(chunk.data(), pattern + (offset + done) % patternPeriod, n) != 0) return false;
        }
        done += n;
    }
    return true;
}

TEST(proxyWebsocket, aBulkStreamIsRelayedWithoutLosingOrEndingEarly) {
    // A TLS 1.3 phone's records are opened by the relay itself, a TLS 1.2 phone's stream
    // goes through OpenSSL; either is sent on by a second loop when there is one.
    struct streamCase {
        int version;
        std::size_t loops;
        bool takeover;
        bool pipeline;
    };
    for (const auto& c : std::vector<streamCase>{
             {TLS1_3_VERSION, testing::worldLoops, true, true},
             {TLS1_3_VERSION, 1, true, false},
             {TLS1_2_VERSION, testing::worldLoops, false, true},
             {TLS1_2_VERSION, 1, false, false},
         }) {
        SCOPED_TRACE(std::to_string(c.version) + " on loops " + std::to_string(c.loops));
        testing::worldOptions options;
        options.loops = c.loops;
        deviceWorld world(options);
        testing::tempDir keys;
        constexpr std::size_t total = 64 << 20;
        constexpr std::size_t firstPart = 24 << 20;
        streamingPhone phone(keys.file("streaming"), total, c.version);
        const std::string streamIP = "100.101.102.106";
        ASSERT_TRUE(world.node->mapAddress(*ipAddr::parse(streamIP), phone.endpoint()));
        ASSERT_TRUE(world.set->resetPin(streamIP, phone.pin, false));
        auto [port, cookie] = world.openAndAuthorize(streamIP);
        for (const bool clientLeavesMidway : {false, true}) {
            SCOPED_TRACE(clientLeavesMidway);
            const auto pipelinesBefore = relayPipelinesStarted();
            const auto takeoversBefore = relayReadTakeovers();
            const auto backedUpBefore = phone.backedUp();
            auto conn = std::make_unique<proxyConnection>(port);
            std::string pending = openWebsocket(*conn, port, cookie);
            ASSERT_FALSE(::testing::Test::HasFailure());
            char chunk[4096];
            // A client that reads late lets the phone's side back up: the proxy then reads
            // in bulk and switches.
            ASSERT_TRUE(testing::eventually([&] { return phone.backedUp() > backedUpBefore; }))
                << "the phone's socket never filled";
            ASSERT_TRUE(readPattern(conn->socket(), pending, 0, firstPart));
            EXPECT_EQ(relayPipelinesStarted() > pipelinesBefore, c.pipeline);
            EXPECT_EQ(relayReadTakeovers() > takeoversBefore, c.takeover);
            if (!clientLeavesMidway) {
                ASSERT_TRUE(readPattern(conn->socket(), pending, firstPart, total - firstPart));
                // Every byte came before the end.
                boost::system::error_code ec;
                EXPECT_EQ(conn->socket().read_some(asio::buffer(chunk), ec), 0u);
                EXPECT_EQ(ec, asio::error::eof);
            }
            conn.reset();
            EXPECT_TRUE(testing::eventually([&] { return world.set->proxyFor(streamIP)->activeWebsockets() == 0; }));
        }
        // The proxy serves on as before.
        proxyConnection after(port);
        EXPECT_EQ(after.send(verb::get, "/", {{"Cookie", cookie}}).result(), status::ok);
    }
}

// A TLS phone that answers an upgrade with 101, waits a moment (so that what the client
// sends backs up in front of the proxy), then reads `total` bytes that must be
// `streamPattern` in order, asking every few MiB for a key update of ours, and answers
// "ok" once it has them all. `received` tells how far it got when it failed.
class sinkingPhone : public loopbackTlsPhone {
public:
    sinkingPhone(const std::string& keyDir, std::size_t total, int maxVersion)
        : loopbackTlsPhone(keyDir), total_(total), maxVersion_(maxVersion) {
        start([this](tcp::socket& socket) { serveOne(socket); });
    }
    ~sinkingPhone() override { stop(); }

    std::size_t received() const { return received_.load(); }

private:
    void serveOne(tcp::socket& socket) {
        SSL* ssl = SSL_new(tls_.native_handle());
        SSL_set_max_proto_version(ssl, maxVersion_);
        SSL_set_fd(ssl, socket.native_handle());
        if (SSL_accept(ssl) == 1) {
            const std::string received = readRequestHeader(ssl);
            const std::string_view head =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
            if (!received.empty() && SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0) {
                std::this_thread::sleep_for(200ms);
                sink(ssl, received.substr(received.find("\r\n\r\n") + 4));
            }
        }
        SSL_free(ssl);
    }

    void sink(SSL* ssl, std::string early) {
        const char* pattern = streamPattern().data();
        std::size_t got = 0;
        const auto take = [&](const char* data, std::size_t n) {
            if (got + n > total_ || std::memcmp(data, pattern + got % patternPeriod, n) != 0) return false;
            got += n;
            received_ = got;
            return true;
        };
        if (!take(early.data(), early.size())) return;
        std::vector<char> chunk(256 * 1024);
        std::size_t nextUpdate = 4 << 20;
        while (got < total_) {
            const int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0 || !take(chunk.data(), static_cast<std::size_t>(n))) return;
            if (got >= nextUpdate && SSL_version(ssl) == TLS1_3_VERSION) {
                nextUpdate += 4 << 20;
                if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) return;
            }
        }
        if (SSL_write(ssl, "ok", 2) == 2) SSL_shutdown(ssl);
    }

    const std::size_t total_;
    const int maxVersion_;
    std::atomic<std::size_t> received_{0};
};

TEST(proxyWebsocket, aBulkUploadReachesThePhoneWholeAndInOrder) {
    // Sealed by the relay itself on TLS 1.3, by OpenSSL on TLS 1.2; the key updates the
    // phone asks for midway decrypt only where they belong among the records.
    struct uploadCase {
        int version;
        std::size_t loops;
    };
    for (const auto& c : std::vector<uploadCase>{
             {TLS1_3_VERSION, testing::worldLoops},
             {TLS1_3_VERSION, 1},
             {TLS1_2_VERSION, testing::worldLoops},
         }) {
        SCOPED_TRACE(std::to_string(c.version) + " on loops " + std::to_string(c.loops));
        testing::worldOptions options;
        options.loops = c.loops;
        deviceWorld world(options);
        testing::tempDir keys;
        constexpr std::size_t total = 48 << 20;
        sinkingPhone phone(keys.file("sinking"), total, c.version);
        const std::string sinkIP = "100.101.102.107";
        ASSERT_TRUE(world.node->mapAddress(*ipAddr::parse(sinkIP), phone.endpoint()));
        ASSERT_TRUE(world.set->resetPin(sinkIP, phone.pin, false));
        auto [port, cookie] = world.openAndAuthorize(sinkIP);
        proxyConnection conn(port);
        std::string answer = openWebsocket(conn, port, cookie);
        ASSERT_FALSE(::testing::Test::HasFailure());
        char chunk[4096];
        const char* pattern = streamPattern().data();
        for (std::size_t sent = 0; sent < total;) {
            const std::size_t n = std::min<std::size_t>(1 << 20, total - sent);
            asio::write(conn.socket(), asio::buffer(pattern + sent % patternPeriod, n));
            sent += n;
        }
        boost::system::error_code ec;
        while (answer.size() < 2 && !ec) {
            const auto n = conn.socket().read_some(asio::buffer(chunk), ec);
            answer.append(chunk, n);
        }
        EXPECT_EQ(answer, "ok") << "the phone had " << phone.received() << " bytes in order";
    }
}

// Sends a request and reads until the first bytes of the stalled body have come.
void startStalledRequest(proxyConnection& conn, std::uint16_t port, const std::string& cookie) {
    const std::string req = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                            "\r\n\r\n";
    asio::write(conn.socket(), asio::buffer(req));
    std::string got;
    char chunk[4096];
    while (got.find("0123456789") == std::string::npos) {
        const auto n = conn.socket().read_some(asio::buffer(chunk));
        got.append(chunk, n);
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
}

TEST(proxyStall, aPhoneThatStopsMidResponseLeavesNothingBehind) {
    testing::worldOptions options;
    options.idleInterval = 50ms;
    deviceWorld world(options);
    testing::tempDir keys;
    stallingPhone stalling(keys.file("stalling"));
    const std::string stallIP = "100.101.102.105";
    ASSERT_TRUE(world.node->mapAddress(*ipAddr::parse(stallIP), stalling.endpoint()));
    ASSERT_TRUE(world.set->resetPin(stallIP, stalling.pin, false));
    world.startPhone();
    world.trust();

    auto [port, cookie] = world.openAndAuthorize(stallIP);
    {
        // The client gives up: the proxy lets go of the phone's connection and, with no
        // request left, of the proxy once it is no longer selected.
        auto conn = std::make_unique<proxyConnection>(port);
        startStalledRequest(*conn, port, cookie);
        ASSERT_TRUE(world.set->open(phoneIP, "Phone"));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(world.set->endpoint(stallIP), stallIP);  // a request is still in flight
        conn.reset();
        EXPECT_TRUE(testing::eventually([&] { return stalling.closedByOtherSide.load() == 1; }));
        EXPECT_TRUE(testing::eventually([&] { return world.set->endpoint(stallIP).empty(); }));
    }
    {
        // The proxy closes under a stalled response: both sides see their connection end.
        auto reopened = world.openAndAuthorize(stallIP);
        proxyConnection conn(reopened.first);
        startStalledRequest(conn, reopened.first, reopened.second);
        world.set->closeAll();
        EXPECT_TRUE(conn.closedByPeer());
        EXPECT_TRUE(testing::eventually([&] { return stalling.closedByOtherSide.load() == 2; }));
    }
    EXPECT_EQ(stalling.requests.load(), 2);
}

TEST(proxyStall, aResponseHeaderLateBeyondItsBoundGets502AndNoSecondTry) {
    testing::worldOptions options;
    options.responseHeaderBound = 300ms;
    deviceWorld world(options);
    testing::tempDir keys;
    // Answers the first request of a connection, then never the second.
    stallingPhone silent(keys.file("silent"), 1);
    const std::string silentIP = "100.101.102.106";
    ASSERT_TRUE(world.node->mapAddress(*ipAddr::parse(silentIP), silent.endpoint()));
    ASSERT_TRUE(world.set->resetPin(silentIP, silent.pin, false));

    auto [port, cookie] = world.openAndAuthorize(silentIP);
    proxyConnection conn(port);
    EXPECT_EQ(conn.send(verb::get, "/first", {{"Cookie", cookie}}).result(), status::ok);
    // The second request goes over the pooled connection, which then says nothing. A
    // request failing that way on a reused connection is otherwise sent once more on a
    // new one; a bound that ran out is not such a failure.
    const auto started = std::chrono::steady_clock::now();
    auto late = conn.send(verb::get, "/second", {{"Cookie", cookie}});
    EXPECT_EQ(late.result(), status::bad_gateway);
    EXPECT_TRUE(late.body().empty());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(silent.requests.load(), 2);
    // The timed-out connection is closed, not pooled: the phone sees it end.
    EXPECT_TRUE(testing::eventually([&] { return silent.closedByOtherSide.load() == 1; }));
    // The client's connection carries on.
    EXPECT_EQ(conn.send(verb::get, "/third", {{"Cookie", cookie}}).result(), status::ok);
}

TEST(proxyFront, aRequestHeaderLateBeyondItsBoundClosesTheConnection) {
    testing::worldOptions options;
    options.requestHeaderBound = 300ms;
    deviceWorld world(options);
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize(phoneIP);

    // Nothing at all; its time runs while the cases below do.
    proxyConnection silent(port);
    // Half a header, then nothing.
    proxyConnection partial(port);
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    asio::write(partial.socket(), asio::buffer(head));
    EXPECT_TRUE(partial.closedByPeer());

    // A kept-alive connection that sends no next request within the bound ends too; one
    // that keeps sending requests faster than the bound is served on.
    proxyConnection idle(port);
    proxyConnection busy(port);
    EXPECT_EQ(idle.send(verb::get, "/", {{"Cookie", cookie}}).result(), status::ok);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(busy.send(verb::get, "/", {{"Cookie", cookie}}).result(), status::ok);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(silent.closedByPeer());
}

TEST(proxyFront, atItsCapTheOldestConnectionWithoutTheCookieMakesRoomForANewOne) {
    testing::worldOptions options;
    options.clientConnectionLimit = 3;
    // Only the cap closes connections here.
    options.requestHeaderBound = 60s;
    deviceWorld world(options);
    world.startPhone();
    world.trust();
    auto opened = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(opened);
    const auto port = opened->port;

    // Each connection has been answered, so the proxy holds them in this order: the
    // user's, which exchanged a code for the cookie, then two strangers', which showed
    // neither. (No other connection is open, or on its way out, to count.)
    proxyConnection user(port);
    const auto exchanged = user.send(verb::get, "/_pm_auth?k=" + opened->code);
    ASSERT_EQ(exchanged.result(), status::found);
    const std::string setCookie(exchanged[beast::http::field::set_cookie]);
    const testing::headerList withCookie = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
    EXPECT_EQ(user.send(verb::get, "/", withCookie).result(), status::ok);
    proxyConnection first(port);
    EXPECT_EQ(first.send(verb::get, "/").result(), status::forbidden);
    proxyConnection second(port);
    EXPECT_EQ(second.send(verb::get, "/").result(), status::forbidden);

    // At the cap, a new connection is still served; the oldest stranger's made room.
    proxyConnection fresh(port);
    EXPECT_EQ(fresh.send(verb::get, "/", withCookie).result(), status::ok);
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_EQ(second.send(verb::get, "/").result(), status::forbidden);
    EXPECT_EQ(user.send(verb::get, "/", withCookie).result(), status::ok);

    // A valid auth code proves a connection as the cookie does.
    auto reopened = world.set->open(phoneIP, "Phone");
    ASSERT_TRUE(reopened);
    proxyConnection exchanging(port);
    EXPECT_EQ(exchanging.send(verb::get, "/_pm_auth?k=" + reopened->code).result(), status::found);
    EXPECT_TRUE(second.closedByPeer());

    // Every connection has shown the cookie or a code: a newcomer comes in past the cap,
    // and none of them is closed for it.
    proxyConnection beyond(port);
    EXPECT_EQ(beyond.send(verb::get, "/", withCookie).result(), status::ok);
    for (auto* kept : {&user, &fresh, &exchanging})
        EXPECT_EQ(kept->send(verb::get, "/", withCookie).result(), status::ok);
}

TEST(proxyFront, aRequestBodyThatStopsArrivingClosesTheConnection) {
    testing::worldOptions options;
    options.requestBodyIdleBound = 300ms;
    deviceWorld world(options);
    world.startPhone();
    world.trust();
    auto [port, cookie] = world.openAndAuthorize(phoneIP);
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nCookie: " + cookie + "\r\nOrigin: " + own + "\r\n";

    // A body of known length and a chunked one, each stopping part way.
    proxyConnection fixed(port);
    asio::write(fixed.socket(), asio::buffer(head + "Content-Length: 100\r\n\r\nabc"));
    proxyConnection chunked(port);
    asio::write(chunked.socket(), asio::buffer(head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"));
    EXPECT_TRUE(fixed.closedByPeer());
    EXPECT_TRUE(chunked.closedByPeer());

    // A body whose pieces each come within the bound passes whole, though it takes longer.
    world.phone().clearRequests();
    proxyConnection slow(port);
    asio::write(slow.socket(), asio::buffer(head + "Content-Length: 8\r\n\r\n"));
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        asio::write(slow.socket(), asio::buffer(std::string_view("x")));
    }
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(slow.socket(), buffer, res);
    EXPECT_EQ(res.result(), status::not_found);
    const auto seen = world.phone().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "xxxxxxxx");

    // A websocket, whose client may stay quiet as long as it likes, is no body.
    proxyConnection quiet(port);
    auto ws = quiet.upgrade("/ws", {{"Cookie", cookie}, {"Origin", own}});
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(echoOnce(*ws, "still here", false), "still here");
}

}  // namespace
}  // namespace pelmora
