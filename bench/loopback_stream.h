#pragma once
// Blocking byte streams over loopback TCP for the relay benchmark's client, plain or
// TLS. The client must never be what limits a measurement, so the TLS stream sits on
// OpenSSL with a BIO of its own: records it writes queue in user space and leave in one
// send of up to `flushBytes`, and ciphertext arrives in receives of up to 1 MiB, so one
// system call moves dozens of records instead of one.
//
// Bulk transfers can hand the socket side to a second thread (`pipeline`): then one
// thread encrypts or decrypts while the other sends or receives, which is what a
// single-threaded sender on the other end cannot keep up with.
//
// Thread-safety: a stream is used by one thread at a time; its pipeline thread is its
// own business and ends with the stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "core/base/error.h"

namespace pelmora::bench {

class byteStream {
public:
    virtual ~byteStream() = default;
    byteStream(const byteStream&) = delete;
    byteStream& operator=(const byteStream&) = delete;

    // At least one byte into `into`, 0 at the end of the stream.
    virtual result<std::size_t> readSome(std::span<char> into) = 0;
    // Queues bytes; they leave by the next flush, or earlier once enough are queued.
    virtual result<void> write(std::span<const char> bytes) = 0;
    virtual result<void> flush() = 0;
    // Moves socket I/O in the given direction to a thread of its own from now on.
    enum class direction { receive, send };
    virtual void pipeline(direction d) = 0;
    // "plain" or the TLS version and cipher.
    virtual std::string describe() const = 0;

protected:
    byteStream() = default;
};

// Connects to a loopback address (127.0.0.0/8 or ::1; anything else is refused) with
// TCP_NODELAY; reads and writes that stall for `timeout` fail.
result<int> connectLoopback(const std::string& host, std::uint16_t port, std::chrono::seconds timeout);
// As connectLoopback, or to any address with `namespaceLink`: for a link inside network
// namespaces the benchmark made itself, which no other network sees.
enum class reach { loopback, namespaceLink };
result<int> connectTo(const std::string& host, std::uint16_t port, std::chrono::seconds timeout, reach where);

std::unique_ptr<byteStream> plainStream(int fd);

// A TLS 1.2+ client handshake on `fd` (taken over either way) without a server name or
// chain verification; the server's first certificate must have the pin `pin`
// (SHA-256 of its DER SubjectPublicKeyInfo, lower-case hex).
result<std::unique_ptr<byteStream>> tlsClientStream(int fd, std::string_view pin);

// Whether the first certificate the peer of `ssl` presented has the pin `pin`.
result<void> checkPeerPin(SSL* ssl, std::string_view pin);

}  // namespace pelmora::bench
