#pragma once
// The phone's TLS 1.3 records, opened in place. A relayed screen stream passes through
// OpenSSL's record layer with two copies per byte (into its record buffer, out to the
// caller's); once the relay takes over the phone's reads, `tls13Opener` decrypts each
// record where it was received and hands out where its plaintext lies, so the bytes
// leave for the client from the buffer they arrived in.
//
// Only TLS 1.3 and its three AEAD suites. Post-handshake messages are handled as a client must: session tickets are
// passed over, a key update moves to the next secret (and says when the phone asked for
// ours to move too), a close alert ends the stream and any other alert is an error.
//
// Thread-safety: none; one connection uses an opener or a sealer at a time.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pelmora {

// Bytes of a TLS 1.3 record at most: header, 2^14 of plaintext, type, 255 of padding
// and tag.
inline constexpr std::size_t maxTlsRecordBytes = 5 + (1u << 14) + 256;

// The traffic secret after a key update: HKDF-Expand-Label(secret, "traffic upd", "",
// length) with the suite's hash. False for a suite this module does not know.
bool nextTrafficSecret(std::uint16_t cipherSuite, std::vector<unsigned char>& secret);

namespace detail {
// One direction's record protection: the traffic secret, the key and IV made from it,
// the AEAD context and the sequence number of the next record.
class tls13Keys {
public:
    // False for an unknown suite or a secret of the wrong length.
    bool start(std::uint16_t cipherSuite, std::vector<unsigned char> secret, std::uint64_t sequence, bool sealing);
    tls13Keys() = default;
    tls13Keys(tls13Keys&&) noexcept = default;
    tls13Keys& operator=(tls13Keys&&) noexcept = default;
    ~tls13Keys();
    // After a key update: the next secret, counted from its first record.
    bool next();
    // The next record's nonce; the record then counts as used.
    void nonce(unsigned char* out);
    EVP_CIPHER_CTX* cipher() const { return cipher_.get(); }

private:
    bool derive();

    std::uint16_t suite_ = 0;
    bool sealing_ = false;
    std::vector<unsigned char> secret_;
    unsigned char iv_[12] = {};
    std::uint64_t sequence_ = 0;
    struct cipherFree {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };
    std::unique_ptr<EVP_CIPHER_CTX, cipherFree> cipher_;
};
}  // namespace detail

class tls13Opener {
public:
    // None for a suite other than TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384 and
    // TLS_CHACHA20_POLY1305_SHA256. `sequence` counts the records already read with
    // `secret`.
    static std::optional<tls13Opener> make(std::uint16_t cipherSuite, std::vector<unsigned char> secret,
                                           std::uint64_t sequence);
    tls13Opener(tls13Opener&&) noexcept = default;
    tls13Opener& operator=(tls13Opener&&) noexcept = default;

    struct opened {
        std::size_t consumed = 0;  // bytes of whole records taken from the front
        bool closed = false;       // the phone's close alert came; nothing after it counts
        bool keyUpdateRequested = false;
    };

    // Opens the whole records at the front of `data`, in place, appending where their
    // application data lies to `pieces` (at most `maxPieces` in all): a small record's
    // data is moved up to follow the piece before it, so a run of small records makes one
    // piece. A partial record at the end is left for the next call. An error (a record
    // that fails its tag, is malformed or carries an alert) leaves the stream unusable.
    result<opened> open(char* data, std::size_t size, std::vector<iovec>& pieces, std::size_t maxPieces);

private:
    tls13Opener() = default;
    result<void> takeHandshake(const char* data, std::size_t size, opened& out);

    detail::tls13Keys keys_;
    // A post-handshake message may span records.
    std::string handshake_;
};

// Our own TLS 1.3 records to the phone, sealed straight into the send buffer: OpenSSL's
// write path costs more than the sealing itself on the small records of a request. It
// continues where OpenSSL stopped (the connection's traffic secret and the records
// already written under it).
class tls13Sealer {
public:
    // None for a suite the opener does not know either.
    static std::optional<tls13Sealer> make(std::uint16_t cipherSuite, std::vector<unsigned char> secret,
                                           std::uint64_t sequence);
    tls13Sealer(tls13Sealer&&) noexcept = default;
    tls13Sealer& operator=(tls13Sealer&&) noexcept = default;

    // The largest plaintext of one record, and what a record adds to it.
    static constexpr std::size_t maxPlaintext = std::size_t{1} << 14;
    static constexpr std::size_t overheadBytes = 5 + 1 + 16;
    // What `seal` writes for `size` bytes.
    static std::size_t sealedBytes(std::size_t size) {
        return size + (size + maxPlaintext - 1) / maxPlaintext * overheadBytes;
    }
    static constexpr std::size_t keyUpdateBytes = overheadBytes + 5;
    static constexpr std::size_t closeAlertBytes = overheadBytes + 2;

    // Seals `size` bytes of application data as records of up to `maxPlaintext` into
    // `out`, which must hold `sealedBytes(size)`; returns the bytes written.
    result<std::size_t> seal(const char* data, std::size_t size, char* out);
    // A key update that does not ask the phone for one, under the current secret; what
    // follows is sealed under the next. Writes `keyUpdateBytes`.
    result<std::size_t> sealKeyUpdate(char* out);
    // The close alert; writes `closeAlertBytes`.
    result<std::size_t> sealCloseAlert(char* out);

private:
    tls13Sealer() = default;
    result<void> sealRecord(unsigned char type, const char* data, std::size_t size, unsigned char* out);

    detail::tls13Keys keys_;
};

}  // namespace pelmora
