#include "core/phonelink/phone_tls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pelmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The same connection as a socket of `executor`'s loop, watched afresh: for reading
// only, as a socket's first watch is. A socket once waited on for writing (a dial waits
// for its connect) stays watched for that too, and each later wait for reading would
// then also wake for a socket that is merely writable.
result<void> registerAfresh(tcp::socket& socket, const asio::any_io_executor& executor) {
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return std::unexpected(error::fromCode(ec));
    const int fd = socket.release(ec);
    if (ec) return std::unexpected(error::fromCode(ec));
    socket = tcp::socket(executor);
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(error::fromCode(ec));
    }
    socket.non_blocking(true, ec);
    if (ec) return std::unexpected(error::fromCode(ec));
    return ok();
}

boost::system::error_code lastSSLError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return asio::error::connection_reset;
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// A socket BIO of our own: like OpenSSL's, but it sends with MSG_NOSIGNAL, so a phone
// that went away costs a failed write and never a SIGPIPE, whatever the process does
// about that signal; while a relayed write batches, records queue in user space and
// leave together (OpenSSL would send each 16 KiB record by itself); and it reads ahead
// itself, one receive of a stream bringing in about sixteen full records. OpenSSL's own
// read-ahead moves everything still unread to the front of its buffer before every
// record, which with a 256 KiB buffer copied each byte about eight times.
detail::tlsSocketLink& linkOf(BIO* bio) { return *static_cast<detail::tlsSocketLink*>(BIO_get_data(bio)); }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Sends batched records until none is left or the socket is full; false on an error.
bool sendBatch(detail::tlsSocketLink& link) {
    while (link.pending() > 0) {
        const ssize_t n = ::send(link.fd, link.batch.get() + link.start, link.pending(), MSG_NOSIGNAL);
        if (n < 0) {
            if (wouldBlock(errno)) break;
            link.sendError = errno;
            return false;
        }
        link.start += static_cast<std::size_t>(n);
    }
    if (link.pending() == 0) link.start = link.end = 0;
    return true;
}

int socketWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto& link = linkOf(bio);
    if (link.sealed) return length;
    const auto size = static_cast<std::size_t>(length);
    // Records queue behind those still waiting, so their order holds.
    if (link.batching || link.pending() > 0) {
        if (link.sendError != 0) return -1;
        if (!link.batch) link.batch = std::make_unique_for_overwrite<char[]>(detail::tlsSocketLink::batchBytes);
        if (link.end + size > detail::tlsSocketLink::batchBytes) {
            if (!sendBatch(link)) return -1;
            if (link.start > 0) {
                std::memmove(link.batch.get(), link.batch.get() + link.start, link.pending());
                link.end = link.pending();
                link.start = 0;
            }
        }
        if (link.end + size > detail::tlsSocketLink::batchBytes) {
            BIO_set_retry_write(bio);
            return -1;
        }
        std::memcpy(link.batch.get() + link.end, data, size);
        link.end += size;
        return length;
    }
    const ssize_t n = ::send(link.fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
        if (wouldBlock(errno)) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto& link = linkOf(bio);
    if (link.received() == 0) {
        link.makeRoom();
        const ssize_t n = ::recv(link.fd, link.inbox.get(), link.inboxSize, 0);
        if (n <= 0) {
            if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
            return n < 0 ? -1 : 0;
        }
        link.inEnd = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(link.received(), static_cast<std::size_t>(length));
    std::memcpy(data, link.inbox.get() + link.inStart, n);
    link.inStart += n;
    return static_cast<int>(n);
}

long socketCtrl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        return static_cast<long>(linkOf(bio).received());
    default:
        return 0;
    }
}

int socketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "pelmora socket");
        if (!m) return m;
        BIO_meth_set_write(m, socketWrite);
        BIO_meth_set_read(m, socketRead);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, socketCreate);
        return m;
    }();
    return method;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr unsigned char finishedMessage = 20;
constexpr unsigned char keyUpdateMessage = 24;

derCertificate derOf(X509* cert) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    if (length <= 0) return {};
    derCertificate der(bytes, bytes + length);
    OPENSSL_free(bytes);
    return der;
}

}  // namespace

int phoneTls::verifyCertificates(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<phoneTls*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self) return 0;
    std::vector<derCertificate> presented;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) presented.push_back(derOf(sk_X509_value(chain, i)));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        presented.push_back(derOf(leaf));
    }
    result<void> verdict = self->hook_ ? self->hook_(presented) : result<void>(std::unexpected(error(noCertificateMessage)));
    if (!verdict) {
        self->hookError_ = verdict.error();
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

int phoneTls::newSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<phoneTls*>(SSL_get_app_data(ssl));
    if (!self) return 0;
    // Returning 1 keeps the reference OpenSSL handed over.
    tlsSession kept(session, SSL_SESSION_free);
    if (self->sessionSink_) {
        self->sessionSink_(std::move(kept));
    } else {
        self->heldSession_ = std::move(kept);
    }
    return 1;
}

void phoneTls::keyLog(const SSL* ssl, const char* line) {
    auto* self = static_cast<phoneTls*>(SSL_get_app_data(ssl));
    const std::string_view text(line);
    if (!self) return;
    std::vector<unsigned char>* kept = nullptr;
    if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) kept = &self->readSecret_;
    if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) kept = &self->writeSecret_;
    if (!kept) return;
    // The label, the client random, the secret; all hex.
    const auto space = text.rfind(' ');
    const auto hex = text.substr(space + 1);
    std::vector<unsigned char> secret;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) break;
        secret.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    OPENSSL_cleanse(kept->data(), kept->size());
    *kept = std::move(secret);
}

void phoneTls::recordSeen(int writing, int, int type, const void* data, std::size_t size, SSL* ssl, void* arg) {
    // Runs for every record both ways: the connection comes as the argument, not by a
    // lookup.
    auto* self = static_cast<phoneTls*>(arg);
    if (!self) return;
    // What OpenSSL writes once the sealer took over is dropped by the link.
    if (writing && self->sealer_) return;
    auto& records = writing ? self->writeRecords_ : self->readRecords_;
    auto& secret = writing ? self->writeSecret_ : self->readSecret_;
    if (type == SSL3_RT_INNER_CONTENT_TYPE) {
        ++records;
        return;
    }
    if (type != SSL3_RT_HANDSHAKE || size == 0) return;
    // Both end their record, and the records after them go under a new secret.
    const auto* message = static_cast<const unsigned char*>(data);
    if (message[0] == finishedMessage) {
        records = 0;
    } else if (message[0] == keyUpdateMessage) {
        records = 0;
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
        if (!cipher || !nextTrafficSecret(SSL_CIPHER_get_protocol_id(cipher), secret)) {
            OPENSSL_cleanse(secret.data(), secret.size());
            secret.clear();
        }
        // The phone asks for ours; with our writes taken over, the sealer owes it.
        if (!writing && size >= 5 && message[4] == 1 && self->sealer_) self->keyUpdateOwed_ = true;
    }
}

phoneTls::takeover phoneTls::takeOverReads(std::optional<tls13Opener>& opener, char* into, std::size_t room,
                                           std::size_t& carried) {
    carried = 0;
    if (readsTaken_ || broken_ || !handshakeDone_ || SSL_version(ssl_) != TLS1_3_VERSION || readSecret_.empty() ||
        (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0 || room < link_.received())
        return takeover::never;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    if (!cipher) return takeover::never;
    if (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_)) {
        // Reads from now on end between records whenever the buffer has room for less
        // than a whole one, so that one of the next is likely to end at a boundary.
        wholeRecords_ = true;
        return takeover::notNow;
    }
    opener = tls13Opener::make(SSL_CIPHER_get_protocol_id(cipher), readSecret_, readRecords_);
    if (!opener) return takeover::never;
    readsTaken_ = true;
    OPENSSL_cleanse(readSecret_.data(), readSecret_.size());
    readSecret_.clear();
    carried = link_.received();
    if (carried > 0) std::memcpy(into, link_.inbox.get() + link_.inStart, carried);
    link_.inbox.reset();
    link_.inboxSize = link_.inStart = link_.inEnd = 0;
    return takeover::taken;
}

void phoneTls::answerKeyUpdate() {
    if (sealer_) {
        keyUpdateOwed_ = true;
    } else if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
        ERR_clear_error();
    }
}

bool phoneTls::takeOverWrites() {
    if (sealer_) return true;
    // Only between whole records of OpenSSL's, with nothing it still means to send.
    if (broken_ || !handshakeDone_ || writeSecret_.empty() || sslWriteUnfinished_ ||
        SSL_version(ssl_) != TLS1_3_VERSION || SSL_get_key_update_type(ssl_) != SSL_KEY_UPDATE_NONE ||
        (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0)
        return false;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    if (cipher) sealer_ = tls13Sealer::make(SSL_CIPHER_get_protocol_id(cipher), writeSecret_, writeRecords_);
    OPENSSL_cleanse(writeSecret_.data(), writeSecret_.size());
    writeSecret_.clear();
    link_.sealed = sealer_.has_value();
    return link_.sealed;
}

phoneTls::stepResult phoneTls::sealStep(const char* data, std::size_t size, std::size_t& done,
                                        boost::system::error_code& ec) {
    using sizes = detail::tlsSocketLink;
    // Sealed in runs of a few records, each straight into the send buffer.
    static constexpr std::size_t runBytes = 8 * tls13Sealer::maxPlaintext;
    auto& link = link_;
    if (link.sendError != 0) {
        ec = boost::system::error_code(link.sendError, boost::system::system_category());
        return stepResult::done;
    }
    if (!link.batch) link.batch = std::make_unique_for_overwrite<char[]>(sizes::batchBytes);
    while (done < size || keyUpdateOwed_) {
        const std::size_t chunk = std::min(size - done, runBytes);
        const std::size_t need = tls13Sealer::sealedBytes(chunk) + (keyUpdateOwed_ ? tls13Sealer::keyUpdateBytes : 0);
        if (link.end + need > sizes::batchBytes) {
            if (!sendBatch(link)) {
                ec = boost::system::error_code(link.sendError, boost::system::system_category());
                return stepResult::done;
            }
            if (link.start > 0) {
                std::memmove(link.batch.get(), link.batch.get() + link.start, link.pending());
                link.end = link.pending();
                link.start = 0;
            }
            if (link.end + need > sizes::batchBytes) return done > 0 ? stepResult::done : stepResult::wantWrite;
        }
        char* out = link.batch.get() + link.end;
        if (keyUpdateOwed_) {
            auto update = sealer_->sealKeyUpdate(out);
            if (!update) {
                ec = asio::error::fault;
                return stepResult::done;
            }
            keyUpdateOwed_ = false;
            link.end += *update;
            out += *update;
        }
        auto sealed = sealer_->seal(data + done, chunk, out);
        if (!sealed) {
            ec = asio::error::fault;
            return stepResult::done;
        }
        link.end += *sealed;
        done += chunk;
    }
    // Unless the caller sends the batch itself, what the socket takes leaves now.
    if (!link.batching && !sendBatch(link))
        ec = boost::system::error_code(link.sendError, boost::system::system_category());
    return stepResult::done;
}

void phoneTls::offerSession(const tlsSession& session) {
    if (session) (void)SSL_set_session(ssl_, session.get());
}

bool phoneTls::resumed() const { return SSL_session_reused(ssl_) == 1; }

void phoneTls::keepSessions(std::function<void(tlsSession)> sink) {
    sessionSink_ = std::move(sink);
    if (sessionSink_ && heldSession_) sessionSink_(std::move(heldSession_));
    heldSession_.reset();
}

result<std::shared_ptr<phoneTlsContext>> phoneTlsContext::create() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return std::unexpected(error("tls: cannot create a client context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Sessions are kept by their users, never by OpenSSL: only one whose connection
    // passed the key checks may be resumed, and only towards the same phone.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &phoneTls::newSession);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The hook replaces chain and name verification entirely; the pin is the identity.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &phoneTls::verifyCertificates, nullptr);
    SSL_CTX_set_keylog_callback(ctx, &phoneTls::keyLog);
    return std::shared_ptr<phoneTlsContext>(new phoneTlsContext(ctx));
}

phoneTlsContext::~phoneTlsContext() { SSL_CTX_free(ctx_); }

result<std::unique_ptr<phoneTls>> phoneTls::make(tcp::socket socket, std::shared_ptr<phoneTlsContext> ctx) {
    const auto executor = socket.get_executor();
    if (auto fresh = registerAfresh(socket, executor); !fresh) return std::unexpected(fresh.error());
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    SSL* ssl = SSL_new(ctx->native());
    if (!ssl) return std::unexpected(error("tls: cannot create a connection"));
    BIO* bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        return std::unexpected(error("tls: cannot attach the socket"));
    }
    const int fd = socket.native_handle();
    // One BIO for both directions: the connection takes over its single reference.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    std::unique_ptr<phoneTls> tls(new phoneTls(std::move(socket), std::move(ctx), ssl));
    tls->link_.fd = fd;
    BIO_set_data(bio, &tls->link_);
    SSL_set_app_data(ssl, tls.get());
    SSL_set_msg_callback(ssl, &phoneTls::recordSeen);
    SSL_set_msg_callback_arg(ssl, tls.get());
    return tls;
}

phoneTls::phoneTls(tcp::socket socket, std::shared_ptr<phoneTlsContext> ctx, SSL* ssl)
    : socket_(std::move(socket)), ctx_(std::move(ctx)), ssl_(ssl) {}

phoneTls::~phoneTls() {
    OPENSSL_cleanse(readSecret_.data(), readSecret_.size());
    OPENSSL_cleanse(writeSecret_.data(), writeSecret_.size());
    boost::system::error_code ignored;
    socket_.close(ignored);
    SSL_free(ssl_);
}

asio::awaitable<result<void>> phoneTls::handshake(certificateHook hook) {
    hook_ = std::move(hook);
    hookError_.reset();
    auto [ec, n] = co_await asyncHandshake(asio::as_tuple(asio::use_awaitable));
    hook_ = nullptr;
    if (hookError_) {
        broken_ = true;
        co_return std::unexpected(*hookError_);
    }
    if (ec) {
        broken_ = true;
        co_return std::unexpected(error::fromCode(ec));
    }
    handshakeDone_ = true;
    co_return ok();
}

phoneTls::stepResult phoneTls::step(opKind kind, void* data, std::size_t size, std::size_t& done,
                                    boost::system::error_code& ec) {
    done = 0;
    if (kind == opKind::read && readsTaken_) {
        ec = asio::error::operation_not_supported;
        return stepResult::done;
    }
    if (kind == opKind::write && takeOverWrites()) return sealStep(static_cast<const char*>(data), size, done, ec);
    // OpenSSL's error queue must be empty before a call whose failure SSL_get_error
    // explains. Every call here that fails empties it afterwards, so it already is;
    // emptying it before every call costs more than the call on a small record.
    for (;;) {
        errno = 0;
        int r = 0;
        std::size_t n = 0;
        switch (kind) {
        case opKind::handshake:
            r = SSL_do_handshake(ssl_);
            break;
        case opKind::read:
            r = SSL_read_ex(ssl_, static_cast<char*>(data) + done, size - done, &n);
            break;
        case opKind::write:
            r = SSL_write_ex(ssl_, static_cast<const char*>(data) + done, size - done, &n);
            break;
        }
        if (r == 1) {
            if (kind == opKind::write) sslWriteUnfinished_ = false;
            done += n;
            // Records already read ahead are decrypted now, while there is room, so one
            // read hands out everything a receive brought in; a write goes on record
            // after record until the socket is full.
            if (kind == opKind::read && done < size && (SSL_has_pending(ssl_) || link_.received() > 0) &&
                (!wholeRecords_ || size - done >= maxRecordPlaintext))
                continue;
            if (kind == opKind::write && done < size) continue;
            return stepResult::done;
        }
        const int savedErrno = errno;
        const int reason = SSL_get_error(ssl_, r);
        if (done > 0) {
            // What was read is delivered; whatever stopped the loop shows again next time.
            ERR_clear_error();
            return stepResult::done;
        }
        switch (reason) {
        case SSL_ERROR_WANT_READ:
            ERR_clear_error();
            return stepResult::wantRead;
        case SSL_ERROR_WANT_WRITE:
            ERR_clear_error();
            // A record OpenSSL has begun waits in its buffer for this write to be tried again.
            if (kind == opKind::write) sslWriteUnfinished_ = true;
            return stepResult::wantWrite;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            ec = asio::error::eof;
            return stepResult::done;
        case SSL_ERROR_SYSCALL:
            ec = savedErrno != 0 ? boost::system::error_code(savedErrno, boost::system::system_category())
                            : lastSSLError();
            if (!ec) ec = asio::error::connection_reset;
            ERR_clear_error();
            return stepResult::done;
        default:
            ec = lastSSLError();
            return stepResult::done;
        }
    }
}

std::size_t phoneTls::tryNow(opKind kind, void* data, std::size_t size, boost::system::error_code& ec,
                            tcp::socket::wait_type& wait) {
    ec = {};
    if (!socket_.is_open()) {
        broken_ = true;
        ec = asio::error::bad_descriptor;
        return 0;
    }
    if (size == 0) return 0;
    std::size_t n = 0;
    switch (step(kind, data, size, n, ec)) {
    case stepResult::wantRead:
        wait = tcp::socket::wait_read;
        ec = asio::error::would_block;
        return 0;
    case stepResult::wantWrite:
        wait = tcp::socket::wait_write;
        ec = asio::error::would_block;
        return 0;
    case stepResult::done:
        break;
    }
    if (ec && ec != asio::error::eof) broken_ = true;
    return n;
}

std::size_t phoneTls::readNow(void* data, std::size_t size, boost::system::error_code& ec,
                              tcp::socket::wait_type& wait) {
    if (readsTaken_) {
        ec = asio::error::operation_not_supported;
        return 0;
    }
    return tryNow(opKind::read, data, size, ec, wait);
}

std::size_t phoneTls::writeNow(const void* data, std::size_t size, boost::system::error_code& ec,
                               tcp::socket::wait_type& wait) {
    // Records already taken leave first; new ones then queue behind whatever is left.
    if (!flushNow(ec) && ec != asio::error::would_block) return 0;
    link_.batching = true;
    const std::size_t n = tryNow(opKind::write, const_cast<void*>(data), size, ec, wait);
    link_.batching = false;
    boost::system::error_code flushError;
    if (!flushNow(flushError) && flushError != asio::error::would_block && !ec) {
        ec = flushError;
        broken_ = true;
    }
    return n;
}

bool phoneTls::flushNow(boost::system::error_code& ec) {
    ec = {};
    if (link_.pending() == 0) return true;
    if (link_.fd < 0) {
        ec = asio::error::bad_descriptor;
        return false;
    }
    if (!sendBatch(link_)) {
        ec = boost::system::error_code(link_.sendError, boost::system::system_category());
        broken_ = true;
        return false;
    }
    if (link_.pending() == 0) return true;
    ec = asio::error::would_block;
    return false;
}

bool phoneTls::holdsUnread() const { return link_.received() > 0 || SSL_has_pending(ssl_) == 1; }

asio::mutable_buffer phoneTls::inboxRoom() {
    if (link_.received() > 0) return {};
    link_.makeRoom();
    return {link_.inbox.get(), link_.inboxSize};
}

void phoneTls::inboxFilled(std::size_t n) { link_.inEnd += n; }

bool phoneTls::stillUsable(bool askSocket) {
    if (broken_ || !handshakeDone_ || readsTaken_) return false;
    // A close alert that came with the last answer was taken in while reading it.
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return false;
    char byte = 0;
    if (link_.received() == 0) {
        if (!askSocket) return true;
        const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Something arrived while the connection was idle. Post-handshake records are fine;
    // data or a close alert means the phone is done with this connection.
    ERR_clear_error();
    std::size_t got = 0;
    const int r = SSL_peek_ex(ssl_, &byte, 1, &got);
    if (r == 1) return false;
    const bool usable = SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return usable;
}

result<void> phoneTls::moveTo(const executor_type& executor) {
    auto moved = registerAfresh(socket_, executor);
    if (!moved) broken_ = true;
    return moved;
}

void phoneTls::releaseBuffers() {
    (void)SSL_free_buffers(ssl_);
    // A small inbox stays: it would be made again by the next answer.
    if (link_.received() == 0 && link_.inboxSize > detail::tlsSocketLink::smallInboxBytes) {
        link_.inbox.reset();
        link_.inboxSize = 0;
    }
}

void phoneTls::close() {
    if (handshakeDone_ && !broken_ && socket_.is_open()) {
        if (sealer_) {
            // Queued behind the records still waiting, if there is room.
            char alert[tls13Sealer::closeAlertBytes];
            const bool room = link_.batch && link_.end + sizeof alert <= detail::tlsSocketLink::batchBytes;
            if (auto sealed = sealer_->sealCloseAlert(room ? link_.batch.get() + link_.end : alert)) {
                if (room) {
                    link_.end += *sealed;
                } else if (link_.pending() == 0) {
                    (void)::send(link_.fd, alert, *sealed, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        } else if (SSL_shutdown(ssl_) < 0) {
            ERR_clear_error();
        }
        // The alert may have queued behind batched records.
        boost::system::error_code ignored;
        (void)flushNow(ignored);
    }
    closeQuietly();
}

void phoneTls::closeQuietly() {
    broken_ = true;
    // The descriptor number may be handed to another socket once closed; OpenSSL must
    // never reach it through this connection again.
    link_.fd = -1;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace pelmora
