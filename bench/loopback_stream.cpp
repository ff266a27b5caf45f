/*
 * Opens TCP connections to numeric addresses and wraps them in buffered streams, raw or TLS. In
 * the TLS stream OpenSSL never touches the socket: its BIO appends ciphertext to `out_` and reads
 * from `in_` or `current_`, while sendOut and fillIn move those bytes over the socket. Once a
 * direction is pipelined, a chunkQueue sits between them and a thread that does only socket I/O,
 * so the SSL object stays on the caller's thread. The stream owns the descriptor and closes it.
 * Written bytes must be flushed before waiting for a reply or destroying the stream, as the
 * destructors do not flush.
 */
#include "bench/loopback_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/random.h"
#include "core/base/text.h"

namespace pelmora::bench {

namespace {

// The most plaintext one TLS record can carry; write() cuts its input at this size so that bulk
// data has the least record overhead.
constexpr std::size_t tlsRecord = 16384;
// Ciphertext leaves in sends of this size: large enough that system calls are rare,
// small enough that the receiver starts decrypting early.
constexpr std::size_t flushBytes = 256 * 1024;
constexpr std::size_t pipelineFlushBytes = 1024 * 1024;
constexpr std::size_t receiveBytes = 1024 * 1024;
// Queue limits count chunks, not bytes: 8 received chunks of up to 1 MiB let about 8 MiB of
// ciphertext wait before the receiver thread blocks.
constexpr std::size_t receiveQueue = 8;
constexpr std::size_t sendQueue = 4;

// Empties OpenSSL's error queue of this thread into the text. Entries left behind would show up in
// the next failure and can mislead SSL_get_error, which looks at the same queue.
std::string sslErrorText(std::string_view what) {
    std::string text(what);
    while (const unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

// Reads errno, so it must be called before anything else that may change it.
error sysError(std::string_view op) { return error(std::string(op) + ": " + error::fromErrno(errno).message()); }

result<void> sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            // On these blocking sockets EAGAIN means that the SO_SNDTIMEO set in connectTo ran
            // out, hence the timeout kind.
            if (errno == EINTR) continue;
            return std::unexpected(errno == EAGAIN ? error("send: timed out", errorKind::timeout)
                                                   : sysError("send"));
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return ok();
}

// Sends both parts with as few system calls as the kernel allows.
result<void> sendTwo(int fd, std::span<const char> a, std::span<const char> b) {
    // iovec has no const form; sendmsg only reads from these buffers. An empty `a` is skipped by
    // starting at index 1.
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int first = a.empty() ? 1 : 0;
    while (first < 2) {
        msghdr m{};
        m.msg_iov = iov + first;
        m.msg_iovlen = static_cast<std::size_t>(2 - first);
        const ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno == EAGAIN ? error("send: timed out", errorKind::timeout)
                                                   : sysError("send"));
        }
        // Steps over the parts that left completely, then trims the one cut in the middle. With
        // parts of 100 and 1000 bytes and 300 sent, 100 finish the first, and the second goes on
        // at offset 200 with 800 left. An empty second part is passed too, as 0 >= 0, so the loop
        // ends.
        auto left = static_cast<std::size_t>(k);
        while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < 2) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return ok();
}

// 0 at the end of the stream; a reset counts as the end.
result<std::size_t> receiveSome(int fd, char* p, std::size_t n) {
    for (;;) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return 0;
        return std::unexpected(errno == EAGAIN ? error("receive: timed out", errorKind::timeout)
                                               : sysError("receive"));
    }
}

class plainByteStream final : public byteStream {
public:
    // write() never lets the queue exceed flushBytes, so this one reservation lasts for the life
    // of the stream.
    explicit plainByteStream(int fd) : fd_(fd) { out_.reserve(flushBytes); }
    ~plainByteStream() override { ::close(fd_); }

    // `into` must not be empty: a receive of 0 bytes returns 0, which callers take for the end of
    // the stream.
    result<std::size_t> readSome(std::span<char> into) override { return receiveSome(fd_, into.data(), into.size()); }

    result<void> write(std::span<const char> bytes) override {
        // With 200 KiB queued, 40 more are copied to make 240; another 100 would pass 256, so the
        // 240 and the 100 leave together, the latter uncopied.
        if (out_.size() + bytes.size() <= flushBytes) {
            out_.insert(out_.end(), bytes.begin(), bytes.end());
            return ok();
        }
        // Large payloads go out from where they are, after what was queued.
        auto sent = sendTwo(fd_, out_, bytes);
        // Cleared on failure as well: part of the bytes may have left, so sending them again would
        // corrupt the stream.
        out_.clear();
        return sent;
    }

    result<void> flush() override {
        if (out_.empty()) return ok();
        auto sent = sendAll(fd_, out_.data(), out_.size());
        out_.clear();
        return sent;
    }

    void pipeline(direction) override {}
    std::string describe() const override { return "plain"; }

private:
    int fd_;
    std::vector<char> out_;
};

struct chunk {
    // Receive chunks keep `bytes` at its full length and only `size` changes, so a reused chunk is
    // not zero-filled again by a resize.
    std::vector<char> bytes;  // capacity beyond `size` is spare
    std::size_t size = 0;
};

// Chunks handed between the stream's thread and its pipeline thread, with the spent
// ones kept for reuse so a transfer allocates nothing once it runs.
class chunkQueue {
public:
    explicit chunkQueue(std::size_t limit) : limit_(limit) {}

    // Blocks while full; false once closed.
    bool push(chunk c) {
        std::unique_lock lock(mu_);
        // Both sides wait on the same condition variable, which is why changes use notify_all:
        // waking just one thread could pick one whose condition still fails. Closing also ends the
        // wait, so a blocked producer can be joined.
        cv_.wait(lock, [&] { return closed_ || queued_.size() < limit_; });
        if (closed_) return false;
        queued_.push_back(std::move(c));
        cv_.notify_all();
        return true;
    }
    // Blocks while empty; nothing once closed and drained.
    std::optional<chunk> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queued_.empty(); });
        // Tests the queue and not `closed_`: chunks pushed before the close are still handed out,
        // which lets the sender finish its work during destruction.
        if (queued_.empty()) return std::nullopt;
        chunk c = std::move(queued_.front());
        queued_.pop_front();
        cv_.notify_all();
        return c;
    }
    // Never waits: without a spent chunk it returns an empty one, and the caller allocates.
    chunk spare() {
        std::lock_guard lock(mu_);
        if (spare_.empty()) return {};
        chunk c = std::move(spare_.back());
        spare_.pop_back();
        return c;
    }
    void recycle(chunk c) {
        std::lock_guard lock(mu_);
        c.size = 0;
        spare_.push_back(std::move(c));
    }
    void close(std::optional<error> failure = std::nullopt) {
        std::lock_guard lock(mu_);
        // The first failure is kept; a later close, such as the destructor's, does not replace it.
        if (failure && !failure_) failure_ = std::move(failure);
        closed_ = true;
        cv_.notify_all();
    }
    std::optional<error> failure() {
        std::lock_guard lock(mu_);
        return failure_;
    }

private:
    const std::size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_:
    std::deque<chunk> queued_;
    std::vector<chunk> spare_;
    bool closed_ = false;
    std::optional<error> failure_;
};

class tlsByteStream final : public byteStream {
public:
    static result<std::unique_ptr<tlsByteStream>> make(int fd) {
        // One context for the whole process, made on the first call and never freed. A failed
        // creation is remembered too, so later calls fail the same way.
        static SSL_CTX* const ctx = [] {
            SSL_CTX* c = SSL_CTX_new(TLS_client_method());
            if (c == nullptr) return c;
            SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
            // The pin is checked after the handshake; the sim's certificate is self-signed.
            SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
            return c;
        }();
        if (ctx == nullptr) {
            ::close(fd);
            return std::unexpected(error(sslErrorText("tls context")));
        }
        SSL* ssl = SSL_new(ctx);
        if (ssl == nullptr) {
            ::close(fd);
            return std::unexpected(error(sslErrorText("tls connection")));
        }
        // From here the stream owns both `fd` and `ssl`; the failure paths above close `fd`
        // themselves, so the caller must not close it in either case.
        return std::unique_ptr<tlsByteStream>(new tlsByteStream(fd, ssl));
    }

    ~tlsByteStream() override {
        // Closing the queue lets sendLoop send what is already queued before it ends. Both threads
        // use `fd_` and the queues, so they are joined before the descriptor is closed and the
        // members go away.
        if (sendQueue_) {
            sendQueue_->close();
            sender_.join();
        }
        if (receiveQueue_) {
            // Closing the queue wakes a receiver blocked in push, while the shutdown wakes one
            // blocked in recv; either could be the case, so both are needed before the join.
            receiveQueue_->close();
            ::shutdown(fd_, SHUT_RD);  // wakes a receive in progress
            receiver_.join();
        }
        SSL_free(ssl_);
        ::close(fd_);
    }

    // Runs OpenSSL's state machine until it wants input, sends what it produced, then receives
    // more. The send must come first: the server answers only after it has our message, so waiting
    // before sending would stall until the timeout.
    result<void> handshake(std::string_view pin) {
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            if (r == 1) break;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return std::unexpected(error(sslErrorText("tls handshake")));
            if (auto sent = sendOut(); !sent) return sent;
            auto more = fillIn();
            if (!more) return std::unexpected(more.error());
            if (!*more) return std::unexpected(error("tls handshake: the server closed the connection"));
        }
        // The client's last handshake message may still be in `out_` when SSL_do_handshake reports
        // success.
        if (auto sent = sendOut(); !sent) return sent;
        // Checked before the caller gets the stream, so no application data goes to a server with
        // another key.
        if (auto pinned = checkPeerPin(ssl_, pin); !pinned) return pinned;
        return ok();
    }

    // Returns decrypted bytes as soon as OpenSSL has some, and touches the socket only when it
    // runs out of ciphertext. A close_notify and the end of the socket stream both give 0.
    result<std::size_t> readSome(std::span<char> into) override {
        for (;;) {
            std::size_t got = 0;
            const int r = SSL_read_ex(ssl_, into.data(), into.size(), &got);
            if (r == 1) return got;
            const int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e != SSL_ERROR_WANT_READ) return std::unexpected(error(sslErrorText("tls read")));
            // A key update's answer must leave before we wait.
            if (auto sent = sendOut(); !sent) return std::unexpected(sent.error());
            auto more = fillIn();
            if (!more) return std::unexpected(more.error());
            if (!*more) return 0;
        }
    }

    // Plaintext is packed into full records; a partial one waits for the next flush.
    result<void> write(std::span<const char> bytes) override {
        // Tops up the staged partial record first, to keep the byte order. With 1000 bytes staged,
        // a write of 40000 uses 15384 to complete that record, encrypts one more of 16384 straight
        // from the caller's memory, and stages the last 8232.
        if (!stage_.empty()) {
            const std::size_t k = std::min(bytes.size(), tlsRecord - stage_.size());
            stage_.insert(stage_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(k));
            bytes = bytes.subspan(k);
            if (stage_.size() == tlsRecord) {
                if (auto w = sslWrite(stage_); !w) return w;
                stage_.clear();
            }
        }
        const std::size_t whole = bytes.size() / tlsRecord * tlsRecord;
        if (whole > 0) {
            if (auto w = sslWrite(bytes.first(whole)); !w) return w;
        }
        const auto rest = bytes.subspan(whole);
        stage_.insert(stage_.end(), rest.begin(), rest.end());
        return ok();
    }

    result<void> flush() override {
        if (!stage_.empty()) {
            if (auto w = sslWrite(stage_); !w) return w;
            stage_.clear();
        }
        // With a send pipeline this returns once the chunk is queued, not once it is sent; a
        // socket error then surfaces on a later call.
        return sendOut();
    }

    void pipeline(direction d) override {
        // A second call for the same direction does nothing. The queue is created before the
        // thread because sendLoop uses it at once, and because a set queue is what switches
        // sendOut over from the socket.
        if (d == direction::send && !sendQueue_) {
            flushAt_ = pipelineFlushBytes;
            sendQueue_ = std::make_unique<chunkQueue>(sendQueue);
            sender_ = std::thread([this] { sendLoop(); });
        }
        if (d == direction::receive && !receiveQueue_) {
            receiveQueue_ = std::make_unique<chunkQueue>(receiveQueue);
            receiver_ = std::thread([this] { receiveLoop(); });
        }
    }

    std::string describe() const override {
        return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
    }

private:
    tlsByteStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), in_(receiveBytes) {
        BIO* bio = BIO_new(bioMethod());
        // The BIO callbacks find their stream through this pointer, so the object must stay at its
        // address; make() therefore hands it out on the heap.
        BIO_set_data(bio, this);
        // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
        // With the same BIO for both directions SSL_set_bio takes over a single reference, and
        // SSL_free releases it.
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_connect_state(ssl_);
        // Leaves room beyond the pipelined threshold, since it is tested only after a write has
        // added its records.
        out_.reserve(pipelineFlushBytes + 2 * tlsRecord);
        stage_.reserve(tlsRecord);
    }

    result<void> sslWrite(std::span<const char> plain) {
        std::size_t written = 0;
        // bioWrite accepts everything, so a successful call takes all of `plain` and there is no
        // retry to handle.
        if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1 || written != plain.size()) {
            return std::unexpected(error(sslErrorText("tls write")));
        }
        // Tested after the whole call, so a single large write can leave `out_` well above the
        // threshold.
        if (out_.size() >= flushAt_) return sendOut();
        return ok();
    }

    result<void> sendOut() {
        if (out_.empty()) return ok();
        if (!sendQueue_) {
            auto sent = sendAll(fd_, out_.data(), out_.size());
            out_.clear();
            return sent;
        }
        chunk c{std::move(out_), 0};
        // Taken from the chunk, as `out_` has just been moved from and its size no longer counts.
        c.size = c.bytes.size();
        // A refused push means sendLoop has stopped; its stored error, from an earlier chunk, is
        // reported here.
        if (!sendQueue_->push(std::move(c))) return std::unexpected(sendQueue_->failure().value_or(error("send: closed")));
        // Takes back the memory of a chunk already sent; clear() keeps its capacity, so the
        // reserve allocates only when no spare was there.
        out_ = std::move(sendQueue_->spare().bytes);
        out_.clear();
        out_.reserve(pipelineFlushBytes + 2 * tlsRecord);
        return ok();
    }

    void sendLoop() {
        while (auto c = sendQueue_->pop()) {
            if (auto sent = sendAll(fd_, c->bytes.data(), c->size); !sent) {
                // Closing with the error makes the next push fail and wakes a producer waiting on
                // a full queue.
                sendQueue_->close(sent.error());
                return;
            }
            sendQueue_->recycle(std::move(*c));
        }
    }

    void receiveLoop() {
        for (;;) {
            chunk c = receiveQueue_->spare();
            // Allocates only for a fresh chunk; recycled ones already have the full length.
            if (c.bytes.size() < receiveBytes) c.bytes.resize(receiveBytes);
            auto got = receiveSome(fd_, c.bytes.data(), c.bytes.size());
            if (!got) {
                receiveQueue_->close(got.error());
                return;
            }
            c.size = *got;
            // An empty chunk marks the end of the stream. It goes through the queue like the
            // others, so the reader meets it only after all data received before it.
            const bool end = c.size == 0;
            if (!receiveQueue_->push(std::move(c)) || end) return;
        }
    }

    // More ciphertext for OpenSSL; false at the end of the stream.
    result<bool> fillIn() {
        if (receiveQueue_) {
            // The reader has used up this chunk, so its buffer goes back to the receiver thread.
            if (!current_.bytes.empty()) receiveQueue_->recycle(std::move(current_));
            current_ = {};
            currentPos_ = 0;
            // Bytes left in the unpipelined buffer are taken first.
            if (inPos_ < inLen_) return true;
            auto next = receiveQueue_->pop();
            if (!next) {
                // A closed and drained queue means an error if one was stored, otherwise a plain
                // end.
                if (auto failure = receiveQueue_->failure()) return std::unexpected(*failure);
                return false;
            }
            current_ = std::move(*next);
            return current_.size > 0;
        }
        if (inPos_ == inLen_) {
            inPos_ = inLen_ = 0;
        } else if (in_.size() - inLen_ < 2 * tlsRecord) {
            // Moves unread bytes to the front when under 32 KiB is free behind them; a receive
            // into no space would return 0 and pass for the end of the stream.
            std::memmove(in_.data(), in_.data() + inPos_, inLen_ - inPos_);
            inLen_ -= inPos_;
            inPos_ = 0;
        }
        auto got = receiveSome(fd_, in_.data() + inLen_, in_.size() - inLen_);
        if (!got) return std::unexpected(got.error());
        inLen_ += *got;
        return *got > 0;
    }

    // Only appends to memory and takes all `n` bytes, so OpenSSL never has to wait for writing;
    // sendOut does the real send.
    static int bioWrite(BIO* b, const char* data, int n) {
        auto* s = static_cast<tlsByteStream*>(BIO_get_data(b));
        s->out_.insert(s->out_.end(), data, data + n);
        return n;
    }
    static int bioRead(BIO* b, char* data, int n) {
        auto* s = static_cast<tlsByteStream*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        const auto want = static_cast<std::size_t>(n);
        // `in_` goes first: its bytes were received before the receiver thread started, so they
        // precede those in `current_`.
        if (s->inPos_ < s->inLen_) {
            const std::size_t k = std::min(want, s->inLen_ - s->inPos_);
            std::memcpy(data, s->in_.data() + s->inPos_, k);
            s->inPos_ += k;
            return static_cast<int>(k);
        }
        if (s->currentPos_ < s->current_.size) {
            const std::size_t k = std::min(want, s->current_.size - s->currentPos_);
            std::memcpy(data, s->current_.bytes.data() + s->currentPos_, k);
            s->currentPos_ += k;
            return static_cast<int>(k);
        }
        // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ, on which handshake() and
        // readSome() call fillIn. Without it, an empty buffer would count as a failure.
        BIO_set_retry_read(b);
        return -1;
    }
    // OpenSSL flushes its BIO during the handshake and needs a positive answer; there is nothing
    // to do, as sendOut follows.
    static long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
    static BIO_METHOD* bioMethod() {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay-bench");
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            return m;
        }();
        return method;
    }

    int fd_;
    SSL* ssl_;
    std::size_t flushAt_ = flushBytes;
    // Ciphertext received without a pipeline (the handshake and small exchanges).
    std::vector<char> in_;
    std::size_t inPos_ = 0;
    std::size_t inLen_ = 0;
    // Ciphertext waiting to be sent, and plaintext waiting to fill a record.
    std::vector<char> out_;
    std::vector<char> stage_;
    std::unique_ptr<chunkQueue> sendQueue_;
    std::unique_ptr<chunkQueue> receiveQueue_;
    std::thread sender_;
    std::thread receiver_;
    // The received chunk being decrypted, once the receive pipeline runs.
    chunk current_;
    std::size_t currentPos_ = 0;
};

}  // namespace

result<int> connectLoopback(const std::string& host, std::uint16_t port, std::chrono::seconds timeout) {
    return connectTo(host, port, timeout, reach::loopback);
}

result<int> connectTo(const std::string& host, std::uint16_t port, std::chrono::seconds timeout, reach where) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    in_addr a4{};
    in6_addr a6{};
    // inet_pton takes numeric addresses only, so no name is looked up, and "localhost" ends in the
    // error below.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        if (where == reach::loopback && (ntohl(a4.s_addr) >> 24) != 127)
            return std::unexpected(error("not a loopback address: " + host));
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr = a4;
        len = sizeof *a;
    } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && (where == reach::namespaceLink || IN6_IS_ADDR_LOOPBACK(&a6))) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = a6;
        len = sizeof *a;
    } else {
        return std::unexpected(error("not a loopback address: " + host));
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sysError("socket"));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connect, as Linux applies the send timeout to connecting too. A value of 0
    // seconds means no limit.
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(error::fromErrno(err, "connect", host + ":" + std::to_string(port)));
    }
    return fd;
}

std::unique_ptr<byteStream> plainStream(int fd) { return std::make_unique<plainByteStream>(fd); }

result<void> checkPeerPin(SSL* ssl, std::string_view pin) {
    // A borrowed pointer (get0), so it is not freed here.
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return std::unexpected(error("tls handshake: no certificate"));
    unsigned char* der = nullptr;
    // With a null `der` OpenSSL allocates the buffer itself, which is why OPENSSL_free must
    // follow.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0) return std::unexpected(error(sslErrorText("public key")));
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(len), digest);
    OPENSSL_free(der);
    // Lower-casing the pin lets one written in upper case match as well. The separate error kind
    // tells a wrong key from a failed connection.
    if (!constantTimeEqual(hexEncode(digest), toLower(pin))) {
        return std::unexpected(error("the server presented another key than the pin", errorKind::pinMismatch));
    }
    return {};
}

result<std::unique_ptr<byteStream>> tlsClientStream(int fd, std::string_view pin) {
    auto stream = tlsByteStream::make(fd);
    if (!stream) return std::unexpected(stream.error());
    // On failure the local `stream` is destroyed on return, which closes `fd`.
    if (auto shook = (*stream)->handshake(pin); !shook) return std::unexpected(shook.error());
    return std::unique_ptr<byteStream>(std::move(*stream));
}

}  // namespace pelmora::bench
