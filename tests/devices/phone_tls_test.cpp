// The phone connection's own reading: records that arrived together are handed out by
// one read, and what the phone sent while a connection waited (its close above all)
// keeps the connection from being reused, wherever those bytes already are.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/ssl.h>

#include "core/devices/phone_tls.h"
#include "tests/devices/device_world.h"
#include "tests/devices/tls_phone.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using testing::loopbackTlsPhone;
using tcp = asio::ip::tcp;

// Sends `payload` on each connection right after the handshake, in one segment with a
// close alert when asked, then waits for the client to leave.
class oneSegmentPhone : public loopbackTlsPhone {
public:
    oneSegmentPhone(const std::string& keyDir, std::string payload, bool thenClose)
        : loopbackTlsPhone(keyDir), payload_(std::move(payload)), thenClose_(thenClose) {
        start([this](tcp::socket& socket) { serveOne(socket); });
    }
    ~oneSegmentPhone() override { stop(); }

private:
    void serveOne(tcp::socket& socket) {
        // OpenSSL on the descriptor itself, so the records leave when written.
        SSL* ssl = SSL_new(tls_.native_handle());
        SSL_set_fd(ssl, socket.native_handle());
        // No session tickets: the payload is the first thing after the handshake.
        SSL_set_num_tickets(ssl, 0);
        if (SSL_accept(ssl) == 1) {
            int on = 1;
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            for (std::size_t at = 0; at < payload_.size();) {
                std::size_t n = 0;
                if (SSL_write_ex(ssl, payload_.data() + at, payload_.size() - at, &n) != 1) break;
                at += n;
            }
            if (thenClose_) (void)SSL_shutdown(ssl);
            int off = 0;
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
            char sink[256];
            while (::recv(socket.native_handle(), sink, sizeof sink, 0) > 0) {
            }
        }
        SSL_free(ssl);
    }

    std::string payload_;
    bool thenClose_;
};

struct client {
    explicit client(const loopbackTlsPhone& phone) {
        tcp::socket socket(io);
        socket.connect(phone.endpoint());
        auto ctx = phoneTlsContext::create();
        if (!ctx) throw std::runtime_error(ctx.error().message());
        auto made = phoneTls::make(std::move(socket), *ctx);
        if (!made) throw std::runtime_error(made.error().message());
        tls = std::move(*made);
        result<void> shook = std::unexpected(error("not run"));
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto shaking = tls->handshake([pin = phone.pin](std::span<const derCertificate> certs) {
                    return verifyPhoneKey(pin, certs);
                });
                shook = co_await std::move(shaking);
            },
            asio::detached);
        io.run();
        if (!shook) throw std::runtime_error(shook.error().message());
    }

    // Waits until the socket has something to read, then reads once.
    std::size_t readOnce(std::string& into, boost::system::error_code& ec) {
        pollfd ready{tls->socket().native_handle(), POLLIN, 0};
        (void)::poll(&ready, 1, 5000);
        std::string buffer(1 << 20, '\0');
        auto wait = tcp::socket::wait_read;
        const std::size_t n = tls->readNow(buffer.data(), buffer.size(), ec, wait);
        into.append(buffer, 0, n);
        return n;
    }

    asio::io_context io;
    std::unique_ptr<phoneTls> tls;
};

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + i % 53 % 26);
    return s;
}

TEST(phoneTls, oneReadHandsOutEveryRecordThatArrivedTogether) {
    testing::tempDir keys;
    // Three full records and part of a fourth, within one loopback segment.
    const std::string payload = pattern(3 * 16384 + 1000);
    oneSegmentPhone phone(keys.file("phone"), payload, false);
    client c(phone);
    std::string got;
    boost::system::error_code ec;
    const std::size_t first = c.readOnce(got, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(first, payload.size());
    while (got.size() < payload.size() && !ec) c.readOnce(got, ec);
    EXPECT_TRUE(got == payload);
    // Nothing more came: the connection may carry another request.
    EXPECT_TRUE(c.tls->stillUsable());
}

TEST(phoneTls, aCloseThatCameWithTheLastAnswerKeepsTheConnectionFromReuse) {
    testing::tempDir keys;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    oneSegmentPhone phone(keys.file("phone"), answer, true);
    client c(phone);
    std::string got;
    boost::system::error_code ec;
    while (got.size() < answer.size() && !ec) c.readOnce(got, ec);
    ASSERT_EQ(got, answer);
    // The alert is off the socket, read in with the answer (and maybe taken in by it).
    EXPECT_FALSE(c.tls->stillUsable());
}

}  // namespace
}  // namespace pelmora
