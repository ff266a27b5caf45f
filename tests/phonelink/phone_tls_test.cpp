// The phone connection's own reading: records that arrived together are handed out by
// one read, and what the phone sent while a connection waited (its close above all)
// keeps the connection from being reused, wherever those bytes already are. And its
// writing: the key updates a phone asks for, and the close.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "core/phonelink/phone_tls.h"
#include "tests/support/device_world.h"
#include "tests/phonelink/tls_phone.h"
#include "tests/support/run_sync.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
using testing::loopbackTlsPhone;
using tcp = asio::ip::tcp;

// Sends `payload` on each connection right after the handshake, in one send with a
// close alert when asked, then waits for the client to leave. `sealedBytes` says how
// many bytes that send carries once they are known.
class oneSegmentPhone : public loopbackTlsPhone {
public:
    oneSegmentPhone(const std::string& keyDir, std::string payload, bool thenClose)
        : loopbackTlsPhone(keyDir), payload_(std::move(payload)), thenClose_(thenClose) {
        start([this](tcp::socket& socket) { serveOne(socket); });
    }
    ~oneSegmentPhone() override { stop(); }

    std::atomic<long> sealedBytes{0};

private:
    void serveOne(tcp::socket& socket) {
        // OpenSSL on the descriptor itself, so the records leave when written.
        SSL* ssl = SSL_new(tls_.native_handle());
        SSL_set_fd(ssl, socket.native_handle());
        // No session tickets: the payload is the first thing after the handshake.
        SSL_set_num_tickets(ssl, 0);
        if (SSL_accept(ssl) == 1) {
            // The records are sealed into memory and leave in one send.
            BIO* sealed = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, sealed);
            for (std::size_t at = 0; at < payload_.size();) {
                std::size_t n = 0;
                if (SSL_write_ex(ssl, payload_.data() + at, payload_.size() - at, &n) != 1) break;
                at += n;
            }
            if (thenClose_) (void)SSL_shutdown(ssl);
            char* bytes = nullptr;
            const long size = BIO_get_mem_data(sealed, &bytes);
            sealedBytes = size;
            for (long at = 0; at < size;) {
                const ssize_t n = ::send(socket.native_handle(), bytes + at, static_cast<std::size_t>(size - at), 0);
                if (n <= 0) break;
                at += n;
            }
            char sink[256];
            while (::recv(socket.native_handle(), sink, sizeof sink, 0) > 0) {
            }
        }
        SSL_free(ssl);
    }

    std::string payload_;
    bool thenClose_;
};

// Echoes what it reads, asking for a key update of ours before each echo: the records
// the client sends after that must come under its next key. Tells how the client left.
class keyUpdatingPhone : public loopbackTlsPhone {
public:
    keyUpdatingPhone(const std::string& keyDir, int maxVersion) : loopbackTlsPhone(keyDir), maxVersion_(maxVersion) {
        start([this](tcp::socket& socket) { serveOne(socket); });
    }
    ~keyUpdatingPhone() override { stop(); }

    std::atomic<int> cleanCloses{0};
    std::atomic<int> failures{0};
    std::atomic<int> keyUpdatesReceived{0};

private:
    static void seen(int writing, int, int type, const void* data, std::size_t size, SSL*, void* arg) {
        if (!writing && type == SSL3_RT_HANDSHAKE && size > 0 && *static_cast<const unsigned char*>(data) == 24)
            ++static_cast<keyUpdatingPhone*>(arg)->keyUpdatesReceived;
    }

    void serveOne(tcp::socket& socket) {
        SSL* ssl = SSL_new(tls_.native_handle());
        SSL_set_max_proto_version(ssl, maxVersion_);
        SSL_set_fd(ssl, socket.native_handle());
        SSL_set_msg_callback(ssl, &keyUpdatingPhone::seen);
        SSL_set_msg_callback_arg(ssl, this);
        if (SSL_accept(ssl) == 1) {
            for (char buffer[65536];;) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? cleanCloses : failures)++;
                    break;
                }
                if (SSL_version(ssl) == TLS1_3_VERSION) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
                if (SSL_write(ssl, buffer, n) != n) break;
            }
        }
        SSL_free(ssl);
    }

    const int maxVersion_;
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
        const auto shook = testing::runSync(io, tls->handshake([pin = phone.pin](std::span<const derCertificate> certs) {
            return verifyPhoneKey(pin, certs);
        }));
        if (!shook) throw std::runtime_error(shook.error().message());
    }

    // How many received bytes wait in the socket.
    long arrived() {
        int n = 0;
        if (::ioctl(tls->socket().native_handle(), FIONREAD, &n) < 0) return -1;
        return n;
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

    // Writes all of `data`, waiting for the socket as it must.
    void write(std::string_view data) {
        boost::system::error_code ec;
        for (auto wait = tcp::socket::wait_write; !data.empty();) {
            const std::size_t n = tls->writeNow(data.data(), data.size(), ec, wait);
            data.remove_prefix(n);
            if (ec && ec != asio::error::would_block) throw std::runtime_error(ec.message());
            pollfd ready{tls->socket().native_handle(), POLLOUT, 0};
            if (!data.empty()) (void)::poll(&ready, 1, 5000);
        }
        while (!tls->flushNow(ec)) {
            if (ec != asio::error::would_block) throw std::runtime_error(ec.message());
            pollfd ready{tls->socket().native_handle(), POLLOUT, 0};
            (void)::poll(&ready, 1, 5000);
        }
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
    // All of them are here before the read: on loopback a send of that size may still
    // arrive in parts.
    ASSERT_TRUE(testing::eventually([&] {
        const long sealed = phone.sealedBytes.load();
        return sealed > 0 && c.arrived() >= sealed;
    }));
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

TEST(phoneTls, keyUpdatesThePhoneAsksForAreAnsweredAndTheCloseIsClean) {
    // Under TLS 1.3 our records are sealed without OpenSSL once the handshake is done;
    // under TLS 1.2 OpenSSL writes them.
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        testing::tempDir keys;
        keyUpdatingPhone phone(keys.file("phone"), version);
        client c(phone);
        std::string sent;
        std::string got;
        boost::system::error_code ec;
        // Small and record-sized messages, and one of many records.
        for (const std::size_t size : {std::size_t{1}, std::size_t{700}, std::size_t{16384}, std::size_t{300000}}) {
            const std::string message = pattern(size) + std::to_string(size);
            c.write(message);
            sent += message;
            // A read may bring only the phone's key update.
            while (got.size() < sent.size() && (!ec || ec == asio::error::would_block)) c.readOnce(got, ec);
            ASSERT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
            ASSERT_TRUE(got == sent) << got.size() << " of " << sent.size();
        }
        // Each message after the first came after a request, and under a new key.
        if (version == TLS1_3_VERSION) {
            EXPECT_GE(phone.keyUpdatesReceived.load(), 3);
        }
        c.tls->close();
        EXPECT_TRUE(testing::eventually([&] { return phone.cleanCloses.load() == 1; }));
        EXPECT_EQ(phone.failures.load(), 0);
    }
}

}  // namespace
}  // namespace pelmora
