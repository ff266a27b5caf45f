#pragma once
// TLS client connections to phones. Every connection the core makes to a phone's HTTPS
// service runs over `phoneTls`: TLS 1.2 or later, no server name, no protocol
// negotiation, and no chain or host-name verification; instead a certificate hook sees
// the presented certificates during the handshake and may refuse them, so a phone with
// the wrong key never receives a byte of a request.
//
// The stream sits on OpenSSL directly, on the socket's descriptor, rather than on
// asio::ssl::stream: its socket link reads ahead into a large buffer, so one system call
// brings in many records and one read can hand out many records' plaintext. That is what
// the relay of a phone's screen stream needs. Once a TLS 1.3 handshake is done, our own
// records are sealed by the connection itself (tls_records.h) straight into its send
// buffer, which costs less than OpenSSL's write path on a request's small records.
// It is an Asio stream (async_read_some, async_write_some), so Beast's HTTP reads and
// writes work on it.
//
// Thread-safety: a connection is used by one coroutine at a time, or by the two pumps
// of one relay on one strand (reads and writes may interleave, never overlap). The
// context is shared by every connection and is read-only once made.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/error.h"
#include "core/base/inline_completion.h"
#include "core/phonelink/certificate.h"
#include "core/phonelink/tls_records.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace pelmora {

// Decides on the certificates a phone presented (leaf first); an error refuses them and
// becomes the handshake's error.
using certificateHook = std::function<result<void>(std::span<const derCertificate>)>;

// A TLS session a phone issued, for resuming a later connection to it. A resumed
// handshake presents no certificates: the phone proves instead that it holds the
// secret of the earlier session, so a session is only worth keeping from a
// connection whose key passed the checks.
using tlsSession = std::shared_ptr<SSL_SESSION>;

class phoneTlsContext {
public:
    static result<std::shared_ptr<phoneTlsContext>> create();
    ~phoneTlsContext();
    phoneTlsContext(const phoneTlsContext&) = delete;
    phoneTlsContext& operator=(const phoneTlsContext&) = delete;

    SSL_CTX* native() const { return ctx_; }

private:
    explicit phoneTlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

namespace detail {
// What a connection's BIO works on: the descriptor, the records of a relayed write
// that wait to leave in one send rather than one send each, and the bytes one receive
// brought in beyond the record OpenSSL asked for.
struct tlsSocketLink {
    static constexpr std::size_t batchBytes = 512 * 1024;
    // The inbox starts small, enough for an answer or a burst of interactive messages,
    // and grows once a receive fills it: a stream's records then come sixteen at a time.
    static constexpr std::size_t smallInboxBytes = 32 * 1024;
    static constexpr std::size_t inboxBytes = 256 * 1024;
    int fd = -1;
    bool batching = false;
    // Our records are sealed by the connection itself: what OpenSSL still writes is
    // dropped. That is only its answer to a key update the phone asked for, which it
    // sends when the next post-handshake message arrives, under a sequence of its own;
    // the sealer answers in its place.
    bool sealed = false;
    int sendError = 0;  // errno of a failed send of batched records
    std::unique_ptr<char[]> batch;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t pending() const { return end - start; }

    std::unique_ptr<char[]> inbox;
    std::size_t inboxSize = 0;
    std::size_t inStart = 0;
    std::size_t inEnd = 0;
    std::size_t received() const { return inEnd - inStart; }
    // Once all was read: an empty inbox, grown when the last receive filled it (the
    // phone is streaming).
    void makeRoom() {
        const bool grow = inbox && inEnd == inboxSize && inboxSize < inboxBytes;
        if (!inbox || grow) {
            inboxSize = grow ? inboxBytes : smallInboxBytes;
            inbox = std::make_unique_for_overwrite<char[]>(inboxSize);
        }
        inStart = inEnd = 0;
    }
};
}  // namespace detail

class phoneTls {
public:
    using executor_type = boost::asio::any_io_executor;

    // Takes over a connected socket.
    static result<std::unique_ptr<phoneTls>> make(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<phoneTlsContext> ctx);
    ~phoneTls();
    phoneTls(const phoneTls&) = delete;
    phoneTls& operator=(const phoneTls&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // The client handshake; `hook` decides on the presented certificates. A refusal by
    // the hook is reported with the hook's error.
    boost::asio::awaitable<result<void>> handshake(certificateHook hook);

    // Before the handshake: try to resume `session` (the phone may refuse and run a
    // full handshake, certificates and hook included).
    void offerSession(const tlsSession& session);
    // Whether the handshake resumed the offered session.
    bool resumed() const;
    // Sessions the phone issues on this connection, those of the handshake included,
    // go to `sink` from now on.
    void keepSessions(std::function<void(tlsSession)> sink);

    // Hands out as much plaintext as is already decrypted or decryptable without waiting
    // again, up to the buffer's size; waits only when there is none.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        const auto first = firstBuffer(boost::asio::buffer_sequence_begin(buffers),
                                       boost::asio::buffer_sequence_end(buffers));
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ioOp{this, first.data(), first.size(), opKind::read}, token, socket_);
    }

    // A sequence of small buffers (a serialized HTTP header comes as a dozen pieces)
    // is gathered into one record, so it leaves in one send rather than one per piece.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        const auto begin = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        const auto first = firstBuffer(begin, end);
        const void* data = first.data();
        std::size_t size = first.size();
        if (size < gatherBytes && boost::asio::buffer_size(buffers) > size) {
            if (!gather_) gather_ = std::make_unique_for_overwrite<char[]>(gatherBytes);
            size = boost::asio::buffer_copy(boost::asio::buffer(gather_.get(), gatherBytes), buffers);
            data = gather_.get();
        }
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ioOp{this, const_cast<void*>(data), size, opKind::write}, token, socket_);
    }

    // Non-blocking forms for the relay, which waits for the socket itself: as much as can
    // be read or written now. When nothing can, `ec` is would_block and `wait` says what
    // the socket must become before trying again. Must not overlap an async operation.
    std::size_t readNow(void* data, std::size_t size, boost::system::error_code& ec,
                        boost::asio::ip::tcp::socket::wait_type& wait);
    std::size_t writeNow(const void* data, std::size_t size, boost::system::error_code& ec,
                         boost::asio::ip::tcp::socket::wait_type& wait);
    // The records `writeNow` took are sent together, as many as the socket takes now;
    // true when none is left. False with `ec` would_block (wait until writable) or the
    // send's error.
    bool flushNow(boost::system::error_code& ec);

    // Whether bytes the phone sent have been received here and not yet handed out.
    bool holdsUnread() const;
    // A receive of the caller's own into the connection's inbox, for a read that would
    // otherwise wait for the socket and then receive: asio's read needs no re-arming of
    // the socket's watch, a wait does. `inboxRoom` is empty while received bytes wait
    // in the inbox; `inboxFilled` takes what the receive brought.
    boost::asio::mutable_buffer inboxRoom();
    void inboxFilled(std::size_t n);

    // False once an operation failed or was cancelled: the TLS state may then be in the
    // middle of a record, and the connection must not carry another request.
    bool healthy() const { return !broken_; }
    // For an idle connection about to be reused: still open, nothing unexpected waiting.
    // Records the phone sent meanwhile (session tickets, key updates) are taken in.
    // Without `askSocket`, only what was received already is looked at.
    bool stillUsable(bool askSocket = true);

    // Moves the connection to another executor's event loop (a pooled connection taken
    // up by a request served elsewhere), so its waits complete where its user runs. Only
    // between operations.
    result<void> moveTo(const executor_type& executor);
    // Gives back the record buffers (the large read-ahead one above all) while the
    // connection waits idle; they are made again by the next operation.
    void releaseBuffers();

    // The relay's own reads of the phone's records (tls_records.h). Possible on a TLS 1.3
    // connection of a suite the opener knows, and only between records: nothing
    // decrypted waits in OpenSSL and no record is half read (else `notNow`: try after a
    // later read). On `taken`, the records received but not yet opened are moved to
    // `into` (`room` must hold `inboxBytes`) and `opener` continues where OpenSSL
    // stopped; from then on the caller reads the socket itself and this connection only
    // writes.
    enum class takeover { taken, notNow, never };
    takeover takeOverReads(std::optional<tls13Opener>& opener, char* into, std::size_t room, std::size_t& carried);
    // After the phone asked for a key update on a taken-over connection: ours follows
    // with the next write.
    void answerKeyUpdate();

    // Sends a close alert when that is possible without waiting, then closes the socket.
    void close();
    // Closes the socket without sending anything more.
    void closeQuietly();

private:
    enum class opKind { read, write, handshake };
    enum class stepResult { done, wantRead, wantWrite };

    phoneTls(boost::asio::ip::tcp::socket socket, std::shared_ptr<phoneTlsContext> ctx, SSL* ssl);

    template <class Iterator>
    static auto firstBuffer(Iterator begin, Iterator end) {
        // A Beast buffer sequence may start with empty parts; OpenSSL takes one buffer.
        auto first = *begin;
        for (auto it = begin; it != end; ++it) {
            if (boost::asio::buffer_size(*it) > 0) return decltype(first)(*it);
        }
        return first;
    }

    template <class Token>
    auto asyncHandshake(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ioOp{this, nullptr, 0, opKind::handshake}, token, socket_);
    }

    stepResult step(opKind kind, void* data, std::size_t size, std::size_t& done,
                    boost::system::error_code& ec);
    std::size_t tryNow(opKind kind, void* data, std::size_t size, boost::system::error_code& ec,
                       boost::asio::ip::tcp::socket::wait_type& wait);

    // One read, write or handshake: tries OpenSSL, waits for the socket as OpenSSL asks.
    // An immediate result completes inside the initiating call when that runs on the
    // caller's executor, up to a small nesting depth; otherwise it is posted.
    struct ioOp {
        phoneTls* tls;
        void* data;
        std::size_t size;
        opKind kind;
        bool started = false;
        bool finished = false;
        // A write whose records were taken but not all sent waits until they left.
        bool flushing = false;
        boost::system::error_code result{};
        std::size_t transferred = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (finished) {
                self.complete(result, transferred);
                return;
            }
            const bool initiating = !started;
            started = true;
            if (!ec && !tls->socket_.is_open()) ec = boost::asio::error::bad_descriptor;
            if (ec) {
                tls->broken_ = true;
                if (initiating) {
                    finish(self, initiating, ec, 0);
                } else {
                    self.complete(ec, 0);
                }
                return;
            }
            if (flushing) {
                flush(self);
                return;
            }
            if (size == 0 && kind != opKind::handshake) {
                finish(self, initiating, {}, 0);
                return;
            }
            std::size_t n = 0;
            boost::system::error_code stepError;
            switch (tls->step(kind, data, size, n, stepError)) {
            case stepResult::wantRead:
                tls->socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
                return;
            case stepResult::wantWrite:
                tls->socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
                return;
            case stepResult::done:
                if (stepError && stepError != boost::asio::error::eof) tls->broken_ = true;
                if (!stepError && kind == opKind::write && tls->link_.pending() > 0) {
                    flushing = true;
                    transferred = n;
                    tls->socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
                    return;
                }
                finish(self, initiating, stepError, n);
                return;
            }
        }

        template <class Self>
        void flush(Self& self) {
            boost::system::error_code ec;
            if (tls->flushNow(ec)) {
                self.complete({}, transferred);
            } else if (ec == boost::asio::error::would_block) {
                tls->socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
            } else {
                self.complete(ec, 0);
            }
        }

        template <class Self>
        void finish(Self& self, bool initiating, boost::system::error_code ec, std::size_t n) {
            if (!initiating) {
                self.complete(ec, n);
                return;
            }
            const auto ex = boost::asio::get_associated_executor(self, tls->socket_.get_executor());
            if (inlineCompletion<phoneTls>::tryRun(ex, [&] { self.complete(ec, n); })) return;
            finished = true;
            result = ec;
            transferred = n;
            boost::asio::post(std::move(self));
        }
    };

    // One full record's worth of plaintext.
    static constexpr std::size_t gatherBytes = 16 * 1024;

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<phoneTlsContext> ctx_;
    // Before ssl_, which refers to it until it is freed.
    detail::tlsSocketLink link_;
    SSL* ssl_;
    certificateHook hook_;
    std::optional<error> hookError_;
    bool broken_ = false;
    bool handshakeDone_ = false;
    // Made on the first gathered write; a write in progress may still be reading it.
    std::unique_ptr<char[]> gather_;

    // The phone's current traffic secret and how many records OpenSSL has read with it,
    // for a takeover of the reads.
    std::vector<unsigned char> readSecret_;
    std::uint64_t readRecords_ = 0;
    // Ours, for the takeover of the writes: on a TLS 1.3 connection, every write after
    // the handshake is sealed by `sealer_`, OpenSSL's write path costing more than the
    // sealing on small records. A key update the phone asked for goes before the next.
    std::vector<unsigned char> writeSecret_;
    std::uint64_t writeRecords_ = 0;
    std::optional<tls13Sealer> sealer_;
    bool keyUpdateOwed_ = false;
    bool sslWriteUnfinished_ = false;
    bool takeOverWrites();
    stepResult sealStep(const char* data, std::size_t size, std::size_t& done, boost::system::error_code& ec);
    bool readsTaken_ = false;
    bool wholeRecords_ = false;
    static constexpr std::size_t maxRecordPlaintext = 16 * 1024;

    // Sessions issued before `keepSessions` (during the handshake); only the last counts.
    tlsSession heldSession_;
    std::function<void(tlsSession)> sessionSink_;

    // The context's certificate hook: hands the presented chain to the connection's hook.
    static int verifyCertificates(X509_STORE_CTX* store, void* arg);
    // The context's new-session hook: hands the session to the connection.
    static int newSession(SSL* ssl, SSL_SESSION* session);
    // The context's key-log hook: keeps both traffic secrets, in memory only.
    static void keyLog(const SSL* ssl, const char* line);
    // The connection's message hook: counts the records read and written under the
    // current secrets.
    static void recordSeen(int writing, int version, int type, const void* data, std::size_t size, SSL* ssl,
                           void* arg);
    friend class phoneTlsContext;
};

}  // namespace pelmora
