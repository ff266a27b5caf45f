/*
 * Runs a scripted HTTPS server on loopback that tests can make misbehave. The constructor builds a
 * throwaway authority and certificate, binds a port and starts an accept thread, which gives each
 * connection a thread that answers a single request by host and target and then closes. Replies,
 * request log, socket list and stall counters are shared under `mu_`, while `changed_` carries
 * news of stalls and releases between those threads and the test. Destruction ends the accept
 * thread first, so the list of connection threads it then joins is final.
 */
#include "tests/updates/release_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

namespace pelmora::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct freeKey {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct freeCert {
    void operator()(X509* p) const { X509_free(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeKey>;
using certPtr = std::unique_ptr<X509, freeCert>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("release server: ") + what);
}

keyPtr newKey() {
    keyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "generate key");
    return key;
}

// The certificate must already hold its public key when the subject key identifier is added, since
// "hash" is computed from that key. For the self-signed authority, `issuer` is the certificate
// itself.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "make extension");
    require(X509_add_ext(cert, ext, -1) == 1, "add extension");
    // X509_add_ext stores a copy, so the extension made here still belongs to this function.
    X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed authority; otherwise the result is a server certificate
// under `issuer`. `issuerKey` has to be the private key that matches the issuing certificate,
// which is the new key itself for the authority.
certPtr newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    certPtr cert(X509_new());
    require(cert != nullptr, "new certificate");
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The offsets are seconds from now: valid from one hour ago until 24 hours ahead, so a
    // certificate made at 12:00 holds from 11:00 today to 12:00 tomorrow.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
    X509_set_pubkey(cert.get(), key);
    // This pointer refers to the name inside the certificate, so adding the entry changes the
    // certificate directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (!issuer) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        std::string names;
        for (const char* host : {siteHost, assetHostA, assetHostB, strayHost}) {
            names += "DNS:";
            names += host;
            names += ',';
        }
        // The address entry lets a client that connects by IP instead of by name pass the host
        // check. It also closes the list, as each host before it leaves a trailing comma.
        names += "IP:127.0.0.1";
        addExtension(cert.get(), signer, NID_subject_alt_name, names.c_str());
    }
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields above; a later change would
    // invalidate it. X509_sign returns the signature's length, or zero on failure.
    require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign certificate");
    return cert;
}

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before BIO_free.
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

std::string reasonOf(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return status >= 300 && status < 400 ? "Redirect" : "Status";
    }
}

// True when the peer has closed its side or sent something more.
bool peerLeft(int fd) {
    // The zero timeout makes the poll return at once, which matters because the stall loop calls
    // this with `mu_` held. Readable data counts as leaving because a TLS close alert arrives as
    // ordinary bytes.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

releaseServer::releaseServer() : tls_(ssl::context::tls_server), acceptor_(io_) {
    auto caKey = newKey();
    auto ca = newCert(caKey.get(), "Pelmora Test Release CA", nullptr, caKey.get(), 1);
    auto key = newKey();
    // The serial differs from the authority's own 1, since both certificates carry the same issuer
    // name and an issuer must not repeat a serial.
    auto cert = newCert(key.get(), siteHost, ca.get(), caKey.get(), 2);
    caPem_ = pemOf(ca.get());
    const std::string certPem = pemOf(cert.get());
    const std::string keyPem = pemOf(key.get());
    tls_.use_certificate_chain(asio::buffer(certPem));
    tls_.use_private_key(asio::buffer(keyPem), ssl::context::pem);

    // Port 0 lets the kernel pick a free port, which can only be read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The thread starts last, when the TLS context, the listener and `port_` are ready; `port_` is
    // not written again, so it is read without a lock.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

releaseServer::~releaseServer() {
    // The flag is set before the listener is shut down, so the accept loop sees it when its
    // blocking accept returns.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mu_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so that they can be joined without `mu_`, which each of them
        // needs on its way out of `serve`.
        connections.swap(connections_);
    }
    changed_.notify_all();
    for (auto& t : connections) t.join();
}

std::string releaseServer::base() const {
    std::string address = "https://";
    address += siteHost;
    address += "/owner/app/releases/";
    return address;
}

dialHook releaseServer::dial() const {
    // The hook holds only a copy of the port, ignores the host name and refuses ports other than
    // 443.
    return [port = port_](const std::string&, unsigned short wanted) -> result<tcp::endpoint> {
        if (wanted != 443) return std::unexpected(error("connection refused"));
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    };
}

void releaseServer::script(const std::string& host, const std::string& target, scriptedReply reply) {
    std::lock_guard lock(mu_);
    replies_[host + target] = std::move(reply);
}

std::vector<loggedRequest> releaseServer::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::size_t releaseServer::requestCount(const std::string& target) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : log_) n += r.target == target ? 1 : 0;
    return n;
}

void releaseServer::clearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
}

void releaseServer::release() {
    {
        std::lock_guard lock(mu_);
        // A counter rather than a flag: a stalled answer waits for a change from the value it saw,
        // so a release made while nothing is stalled does not let a later stall through.
        ++releases_;
    }
    changed_.notify_all();
}

bool releaseServer::waitStalled() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return stalled_ > 0; });
}

void releaseServer::acceptLoop() {
    while (!stopping_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mu_);
        // The socket is listed and counted before its thread exists, and `serve` undoes both when
        // it ends.
        sockets_.push_back(socket.native_handle());
        ++open_;
        connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
}

void releaseServer::serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    // Being declared after the `socket` parameter, this is destroyed before the socket closes. The
    // descriptor thus leaves `sockets_` while its number is still in use, and the destructor
    // cannot shut down an unrelated socket that reused it.
    struct leaving {
        releaseServer* self;
        int fd;
        ~leaving() {
            std::lock_guard lock(self->mu_);
            std::erase(self->sockets_, fd);
            --self->open_;
        }
    } done{this, fd};
    ssl::stream<tcp::socket&> stream(socket, tls_);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    std::string host(req[http::field::host]);
    if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    scriptedReply reply;
    reply.status = 404;
    reply.body = "Not Found";
    {
        std::lock_guard lock(mu_);
        // Logged before anything is sent, so a client that has seen part of an answer can rely on
        // its request being counted.
        log_.push_back({host, std::string(req.target()), std::string(req[http::field::user_agent])});
        if (auto it = replies_.find(host + std::string(req.target())); it != replies_.end()) reply = it->second;
    }

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        head += "Content-Length: " + std::to_string(reply.announce.value_or(reply.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;

    // A cut shortens what is sent but not the announced length: a 262144-byte body cut after
    // 131072 still announces 262144.
    const std::size_t end = std::min(reply.body.size(), reply.cutAfter.value_or(reply.body.size()));
    std::size_t sent = 0;
    bool stalledOnce = false;
    while (sent < end) {
        // Pieces are at most 16 KiB, and one that would cross the stall point is shortened to end
        // on it: with a stall after 20000 bytes, the pieces are 16384 and then 3616.
        std::size_t piece = std::min<std::size_t>(16 * 1024, end - sent);
        if (reply.stallAfter && !stalledOnce && sent < *reply.stallAfter)
            piece = std::min(piece, *reply.stallAfter - sent);
        if (reply.chunked) {
            char size[32];
            // Chunk sizes are written in hexadecimal, so a full piece of 16384 bytes is headed
            // "4000".
            std::snprintf(size, sizeof size, "%zx\r\n", piece);
            asio::write(stream, asio::buffer(std::string(size) + reply.body.substr(sent, piece) + "\r\n"), ec);
        } else {
            asio::write(stream, asio::buffer(reply.body.data() + sent, piece), ec);
        }
        if (ec) return;
        sent += piece;
        if (reply.stallAfter && !stalledOnce && sent >= *reply.stallAfter) {
            stalledOnce = true;
            std::unique_lock lock(mu_);
            ++stalled_;
            changed_.notify_all();
            // The wait ends on a release, on shutdown or when the peer leaves. The last sends no
            // notification, hence the 20 ms wake-ups that poll the socket.
            const auto seen = releases_;
            while (releases_ == seen && !stopping_ && !peerLeft(fd)) changed_.wait_for(lock, 20ms);
            --stalled_;
            if (stopping_ || releases_ == seen) return;
        }
    }
    if (reply.cutAfter) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // The zero-length chunk marks a complete body; a cut answer returns above without it.
    if (reply.chunked) asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
}

}  // namespace pelmora::testing
