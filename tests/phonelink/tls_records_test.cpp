// Opening a phone's TLS 1.3 records in place: an OpenSSL server over memory seals what
// the test writes (session tickets, key updates and the close alert among it), and the
// opener must hand back exactly those bytes however the stream is cut, under each suite,
// and refuse any record that was altered. The other way, records sealed without OpenSSL
// after OpenSSL's own must be what the phone's OpenSSL reads.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "core/phonelink/tls_records.h"
#include "tests/support/child_process.h"
#include "tools/phone-sim/sim_identity.h"

namespace pelmora {
namespace {

// A TLS 1.3 handshake between an OpenSSL client and server over a memory pair; then the
// server's records are read raw from the client's end instead of by the client.
class sealingServer {
public:
    explicit sealingServer(const std::string& suite) {
        testing::tempDir keys;
        auto id = phonesim::loadOrMakeIdentity(keys.file("phone"), false);
        if (!id) throw std::runtime_error(id.error().message());
        serverCtx_ = SSL_CTX_new(TLS_server_method());
        clientCtx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(serverCtx_, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(serverCtx_, suite.c_str());
        SSL_CTX_set_ciphersuites(clientCtx_, suite.c_str());
        BIO* certBio = BIO_new_mem_buf(id->certPem.data(), static_cast<int>(id->certPem.size()));
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO_free(certBio);
        BIO* keyBio = BIO_new_mem_buf(id->keyPem.data(), static_cast<int>(id->keyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        if (SSL_CTX_use_certificate(serverCtx_, cert) != 1 || SSL_CTX_use_PrivateKey(serverCtx_, key) != 1)
            throw std::runtime_error("cannot load the phone's identity");
        X509_free(cert);
        EVP_PKEY_free(key);
        // The server knows both sides' secrets.
        SSL_CTX_set_keylog_callback(serverCtx_, [](const SSL* ssl, const char* line) {
            auto* self = static_cast<sealingServer*>(SSL_get_app_data(ssl));
            const std::string_view text(line);
            std::vector<unsigned char>* kept = nullptr;
            if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) kept = &self->secret;
            if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) kept = &self->clientSecret;
            if (!kept) return;
            const auto hex = text.substr(text.rfind(' ') + 1);
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                kept->push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        });
        server = SSL_new(serverCtx_);
        client_ = SSL_new(clientCtx_);
        SSL_set_app_data(server, this);
        BIO* serverEnd = nullptr;
        BIO_new_bio_pair(&serverEnd, 4 << 20, &clientEnd_, 4 << 20);
        SSL_set_bio(server, serverEnd, serverEnd);
        SSL_set_bio(client_, clientEnd_, clientEnd_);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client_);
        for (int round = 0; round < 10; ++round) {
            const int c = SSL_do_handshake(client_);
            const int s = SSL_do_handshake(server);
            if (c == 1 && s == 1) {
                suiteId = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(server));
                return;
            }
        }
        throw std::runtime_error("the handshake did not complete");
    }
    ~sealingServer() {
        SSL_free(server);
        SSL_free(client_);
        SSL_CTX_free(serverCtx_);
        SSL_CTX_free(clientCtx_);
    }

    // The records the server has sent since the last call, as they are on the wire.
    std::string wire() {
        std::string out;
        char buffer[65536];
        for (int n; (n = BIO_read(clientEnd_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    void write(const std::string& data) {
        ASSERT_EQ(SSL_write(server, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    }

    // The other way: the client's OpenSSL writes, or records made without it are put on
    // the wire to the server.
    void clientWrite(const std::string& data) {
        ASSERT_EQ(SSL_write(client_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    }
    void deliver(const std::string& records) {
        ASSERT_EQ(BIO_write(clientEnd_, records.data(), static_cast<int>(records.size())),
                  static_cast<int>(records.size()));
    }
    // What the server reads, and how its reading stopped: "more" when it wants more
    // bytes, "closed" at the close alert, "failed" otherwise.
    std::pair<std::string, std::string> serverReads() {
        std::string data;
        char buffer[65536];
        for (;;) {
            const int n = SSL_read(server, buffer, sizeof buffer);
            if (n > 0) {
                data.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const int reason = SSL_get_error(server, n);
            ERR_clear_error();
            return {data, reason == SSL_ERROR_WANT_READ ? "more" : reason == SSL_ERROR_ZERO_RETURN ? "closed" : "failed"};
        }
    }

    SSL* server = nullptr;
    std::vector<unsigned char> secret;
    std::vector<unsigned char> clientSecret;
    std::uint16_t suiteId = 0;

private:
    SSL_CTX* serverCtx_ = nullptr;
    SSL_CTX* clientCtx_ = nullptr;
    SSL* client_ = nullptr;
    BIO* clientEnd_ = nullptr;
};

std::string patterned(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 + seed + i / 997);
    return s;
}

struct openedStream {
    std::string data;
    int keyUpdatesRequested = 0;
    bool closed = false;
    std::string error;
};

// Feeds `wire` to `opener` in pieces of the given sizes (cycled), as a relay's receives
// would bring it, and gathers what comes out.
openedStream openInSteps(tls13Opener& opener, const std::string& wire, const std::vector<std::size_t>& steps,
                         std::size_t maxPieces) {
    openedStream out;
    std::string received;
    std::size_t parsed = 0;
    std::vector<iovec> pieces;
    for (std::size_t at = 0, step = 0; at < wire.size() && !out.closed; ++step) {
        const std::size_t n = std::min(steps[step % steps.size()], wire.size() - at);
        received.append(wire, at, n);
        at += n;
        for (;;) {
            pieces.clear();
            auto opened = opener.open(received.data() + parsed, received.size() - parsed, pieces, maxPieces);
            if (!opened) {
                out.error = opened.error().message();
                return out;
            }
            EXPECT_LE(pieces.size(), maxPieces);
            for (const auto& piece : pieces) out.data.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
            parsed += opened->consumed;
            out.keyUpdatesRequested += opened->keyUpdateRequested ? 1 : 0;
            out.closed = opened->closed;
            // A call stopped by its piece limit goes on; otherwise more must arrive.
            if (out.closed || pieces.size() < maxPieces) break;
        }
    }
    return out;
}

TEST(tls13Opener, opensEveryRecordInPlaceUnderEachSuiteHoweverTheStreamIsCut) {
    struct suiteCase {
        const char* suite;
        std::size_t maxPieces;
        std::vector<std::size_t> steps;
    };
    const std::vector<suiteCase> cases = {
        {"TLS_AES_128_GCM_SHA256", 128, {1 << 20}},
        {"TLS_AES_256_GCM_SHA384", 128, {1, 7, 4096, 16389, 3}},
        {"TLS_CHACHA20_POLY1305_SHA256", 128, {5, 16406, 100000}},
        {"TLS_AES_128_GCM_SHA256", 3, {70000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.suite) + " maxPieces " + std::to_string(c.maxPieces));
        sealingServer phone(c.suite);
        std::string expected;
        const auto send = [&](const std::string& data) {
            phone.write(data);
            expected += data;
        };
        // The tickets sent after the handshake come first, under the same secret.
        std::string wire = phone.wire();
        for (int i = 0; i < 3; ++i) send(patterned(40000, i));
        for (int i = 0; i < 10; ++i) send(patterned(100 + i, 50 + i));  // small: joined into one piece
        for (int i = 0; i < 5; ++i) send(patterned(3000, 70 + i));      // each a piece of its own
        ASSERT_EQ(SSL_key_update(phone.server, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
        send(patterned(20000, 80));
        ASSERT_EQ(SSL_key_update(phone.server, SSL_KEY_UPDATE_REQUESTED), 1);
        send(patterned(5000, 81));
        ASSERT_EQ(SSL_new_session_ticket(phone.server), 1);
        ASSERT_EQ(SSL_do_handshake(phone.server), 1);
        send(patterned(17000, 82));
        ASSERT_EQ(SSL_shutdown(phone.server), 0);
        wire += phone.wire();
        // Anything after the close alert is not the phone's stream.
        wire += std::string(100, 'x');

        auto opener = tls13Opener::make(phone.suiteId, phone.secret, 0);
        ASSERT_TRUE(opener);
        const auto opened = openInSteps(*opener, wire, c.steps, c.maxPieces);
        EXPECT_EQ(opened.error, "");
        EXPECT_TRUE(opened.closed);
        EXPECT_EQ(opened.keyUpdatesRequested, 1);
        EXPECT_TRUE(opened.data == expected) << opened.data.size() << " bytes of " << expected.size();
    }
}

TEST(tls13Opener, refusesARecordThatWasAlteredOrComesUnderTheWrongSequence) {
    sealingServer phone("TLS_AES_128_GCM_SHA256");
    const std::string tickets = phone.wire();
    phone.write(patterned(1000, 1));
    phone.write(patterned(1000, 2));
    const std::string records = phone.wire();
    // The first record: header, 1000 bytes, type, tag.
    const std::size_t first = 5 + 1000 + 1 + 16;
    ASSERT_EQ(records.size(), 2 * first);

    struct alteration {
        const char* what;
        std::size_t at;  // in the first record
        char mask;
    };
    for (const auto& a : std::vector<alteration>{
             {"record type", 0, 0x01}, {"length", 4, 0x01}, {"data", 500, 0x40}, {"tag", first - 1, 0x01}}) {
        SCOPED_TRACE(a.what);
        std::string wire = tickets + records;
        wire[tickets.size() + a.at] ^= a.mask;
        auto opener = tls13Opener::make(phone.suiteId, phone.secret, 0);
        ASSERT_TRUE(opener);
        const auto opened = openInSteps(*opener, wire, {wire.size()}, 128);
        EXPECT_NE(opened.error, "");
        EXPECT_EQ(opened.data, "");
    }

    // Opened as if a record more had been read before: every tag fails.
    auto late = tls13Opener::make(phone.suiteId, phone.secret, 1);
    ASSERT_TRUE(late);
    EXPECT_NE(openInSteps(*late, tickets + records, {1 << 20}, 128).error, "");

    // Unknown suites and secrets of the wrong length are declined rather than guessed.
    EXPECT_FALSE(tls13Opener::make(0x1304, phone.secret, 0));
    EXPECT_FALSE(tls13Opener::make(phone.suiteId, std::vector<unsigned char>(phone.secret.size() - 1), 0));
}

TEST(tls13Sealer, sealsRecordsThePhoneOpensWhereOpenSSLStoppedUnderEachSuite) {
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        sealingServer phone(suite);
        (void)phone.wire();
        // OpenSSL writes first; the sealer goes on after its two records.
        std::string expected = "written by OpenSSL";
        phone.clientWrite(expected);
        phone.clientWrite("!");
        expected += "!";
        auto sealer = tls13Sealer::make(phone.suiteId, phone.clientSecret, 2);
        ASSERT_TRUE(sealer);

        std::string wire;
        const auto seal = [&](const std::string& data) {
            std::string out(tls13Sealer::sealedBytes(data.size()), '\0');
            auto sealed = sealer->seal(data.data(), data.size(), out.data());
            ASSERT_TRUE(sealed);
            ASSERT_EQ(*sealed, out.size());
            wire += out;
            expected += data;
        };
        // Sizes around the record's limit: one record, exactly full, one byte over.
        for (std::size_t size : {std::size_t{1}, std::size_t{100}, tls13Sealer::maxPlaintext,
                                 tls13Sealer::maxPlaintext + 1, std::size_t{100000}})
            seal(patterned(size, static_cast<int>(size % 251)));
        std::string update(tls13Sealer::keyUpdateBytes, '\0');
        ASSERT_TRUE(sealer->sealKeyUpdate(update.data()));
        wire += update;
        seal(patterned(30000, 9));
        phone.deliver(wire);
        auto [before, stopped] = phone.serverReads();
        EXPECT_EQ(stopped, "more");
        EXPECT_TRUE(before == expected) << before.size() << " bytes of " << expected.size();

        std::string close(tls13Sealer::closeAlertBytes, '\0');
        ASSERT_TRUE(sealer->sealCloseAlert(close.data()));
        phone.deliver(close);
        auto [after, end] = phone.serverReads();
        EXPECT_EQ(after, "");
        EXPECT_EQ(end, "closed");
    }
}

TEST(tls13Sealer, recordsUnderTheWrongSequenceAreRefusedByThePhone) {
    sealingServer phone("TLS_AES_128_GCM_SHA256");
    phone.clientWrite("one record");
    // As if OpenSSL had written none: the phone's first check fails.
    auto sealer = tls13Sealer::make(phone.suiteId, phone.clientSecret, 0);
    ASSERT_TRUE(sealer);
    std::string out(tls13Sealer::sealedBytes(5), '\0');
    ASSERT_TRUE(sealer->seal("hello", 5, out.data()));
    phone.deliver(out);
    auto [data, stopped] = phone.serverReads();
    EXPECT_EQ(data, "one record");
    EXPECT_EQ(stopped, "failed");
    EXPECT_FALSE(tls13Sealer::make(0x1304, phone.clientSecret, 0));
}

}  // namespace
}  // namespace pelmora
