/*
 * Opens and seals TLS 1.3 records directly with OpenSSL's ciphers, starting from a traffic secret
 * and a record sequence number. The opener and the sealer each hold a tls13Keys, which derives key
 * and IV from the secret and makes a fresh nonce per record from a running count. Records must
 * therefore pass through in wire order, each exactly once. Opening decrypts inside the caller's
 * buffer and returns pieces pointing into it, so that buffer must outlive them. A key update
 * replaces the secret for its own direction and restarts the count at zero.
 */
#include "core/phonelink/tls_records.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pelmora {

namespace {

constexpr std::size_t headerBytes = 5;
constexpr std::size_t tagBytes = 16;
// Equals the default IV length of the three ciphers below; no call here sets another length.
constexpr std::size_t nonceBytes = 12;
constexpr unsigned char applicationData = 23;
constexpr unsigned char alert = 21;
constexpr unsigned char handshake = 22;
// This and keyUpdate are message types inside a handshake record, a separate numbering from the
// record types above.
constexpr unsigned char newSessionTicket = 4;
constexpr unsigned char keyUpdate = 24;
// A record's data shorter than this is moved up to join the piece before it: fewer,
// larger pieces for the send, at the price of copying only small amounts.
constexpr std::size_t smallPieceBytes = 2048;
// Post-handshake messages kept while they span records; a ticket is far smaller.
constexpr std::size_t maxHandshakeBytes = 64 * 1024;

struct suiteInfo {
    const EVP_MD* hash;
    const EVP_CIPHER* cipher;
    std::size_t keyBytes;
};

// The hash also fixes the secret's length: 32 bytes with SHA-256, 48 with SHA-384. Callers check
// that before deriving. An unknown suite gives nullopt, which they turn into a failure.
std::optional<suiteInfo> suiteOf(std::uint16_t suite) {
    switch (suite) {
    case 0x1301:
        return suiteInfo{EVP_sha256(), EVP_aes_128_gcm(), 16};
    case 0x1302:
        return suiteInfo{EVP_sha384(), EVP_aes_256_gcm(), 32};
    case 0x1303:
        return suiteInfo{EVP_sha256(), EVP_chacha20_poly1305(), 32};
    default:
        return std::nullopt;
    }
}

// HKDF-Expand-Label(secret, label, "", length) of TLS 1.3.
bool expandLabel(const EVP_MD* hash, const std::vector<unsigned char>& secret, std::string_view label,
                 unsigned char* out, std::size_t length) {
    // The HKDF info: two bytes of output length, the label's length and text, then an empty
    // context. For "key" with length 16 it is 00 10, 09, "tls13 key", 00: 13 bytes.
    std::vector<unsigned char> info;
    const std::string full = "tls13 " + std::string(label);
    info.push_back(static_cast<unsigned char>(length >> 8));
    info.push_back(static_cast<unsigned char>(length));
    info.push_back(static_cast<unsigned char>(full.size()));
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);  // no context
    const auto hashBytes = static_cast<std::size_t>(EVP_MD_get_size(hash));
    std::vector<unsigned char> block;
    std::size_t done = 0;
    // Each HMAC block covers the previous block, the info and a counter from 1. The last block is
    // cut to fit: a 12-byte IV takes the first 12 of SHA-256's 32 bytes and ends after one round.
    for (unsigned char counter = 1; done < length; ++counter) {
        std::vector<unsigned char> input(block);
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter);
        block.assign(hashBytes, 0);
        unsigned int got = 0;
        if (!HMAC(hash, secret.data(), static_cast<int>(secret.size()), input.data(), input.size(), block.data(), &got) ||
            got != hashBytes)
            return false;
        const std::size_t take = std::min(hashBytes, length - done);
        std::memcpy(out + done, block.data(), take);
        done += take;
        OPENSSL_cleanse(input.data(), input.size());
    }
    OPENSSL_cleanse(block.data(), block.size());
    return true;
}

}  // namespace

// Steps the secret one key update forward. On failure the old secret is left as it was.
bool nextTrafficSecret(std::uint16_t cipherSuite, std::vector<unsigned char>& secret) {
    const auto suite = suiteOf(cipherSuite);
    if (!suite || secret.size() != static_cast<std::size_t>(EVP_MD_get_size(suite->hash))) return false;
    std::vector<unsigned char> next(secret.size());
    if (!expandLabel(suite->hash, secret, "traffic upd", next.data(), next.size())) return false;
    // Wiped before the assignment, which releases the old storage with whatever it still holds.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret = std::move(next);
    return true;
}

void detail::tls13Keys::cipherFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Takes over a direction at any point of its life: `sequence` is the number of the next record
// under this secret, not necessarily zero.
bool detail::tls13Keys::start(std::uint16_t cipherSuite, std::vector<unsigned char> secret, std::uint64_t sequence,
                              bool sealing) {
    const auto suite = suiteOf(cipherSuite);
    if (!suite || secret.size() != static_cast<std::size_t>(EVP_MD_get_size(suite->hash))) return false;
    suite_ = cipherSuite;
    sealing_ = sealing;
    secret_ = std::move(secret);
    cipher_.reset(EVP_CIPHER_CTX_new());
    if (!cipher_ || !derive()) return false;
    // Set after derive(), which resets the count to zero; the other way round, the first nonce
    // would be wrong.
    sequence_ = sequence;
    return true;
}

detail::tls13Keys::~tls13Keys() {
    OPENSSL_cleanse(secret_.data(), secret_.size());
    OPENSSL_cleanse(iv_, sizeof iv_);
}

// Loads the key into the context once, without a nonce; each record then sets only its nonce and
// keeps the key. The 32-byte array fits the largest key in suiteOf.
bool detail::tls13Keys::derive() {
    const auto suite = suiteOf(suite_);
    unsigned char key[32];
    const bool derived = suite && expandLabel(suite->hash, secret_, "key", key, suite->keyBytes) &&
                         expandLabel(suite->hash, secret_, "iv", iv_, nonceBytes) &&
                         EVP_CipherInit_ex(cipher_.get(), suite->cipher, nullptr, key, nullptr, sealing_ ? 1 : 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!derived) ERR_clear_error();
    sequence_ = 0;
    return derived;
}

bool detail::tls13Keys::next() { return nextTrafficSecret(suite_, secret_) && derive(); }

void detail::tls13Keys::nonce(unsigned char* out) {
    std::memcpy(out, iv_, nonceBytes);
    // The count is XORed big-endian into the IV's last eight bytes: for record 0x0102, out[11] is
    // XORed with 02 and out[10] with 01. The increment below keeps a nonce from repeating under
    // one key, so call this once per record.
    for (int i = 0; i < 8; ++i) out[nonceBytes - 1 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
    ++sequence_;
}

std::optional<tls13Opener> tls13Opener::make(std::uint16_t cipherSuite, std::vector<unsigned char> secret,
                                             std::uint64_t sequence) {
    tls13Opener opener;
    if (!opener.keys_.start(cipherSuite, std::move(secret), sequence, false)) return std::nullopt;
    return opener;
}

// Takes whole records from the front of `data` until the data runs short, `pieces` reaches
// maxPieces or the phone closes. `consumed` counts the wire bytes of the records taken; the caller
// must present the remainder again, followed by what arrives next.
result<tls13Opener::opened> tls13Opener::open(char* data, std::size_t size, std::vector<iovec>& pieces,
                                              std::size_t maxPieces) {
    opened out;
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    while (size - out.consumed >= headerBytes && pieces.size() < maxPieces) {
        unsigned char* header = bytes + out.consumed;
        const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
        // The smallest valid body is a tag and the type byte, 17 bytes; this also keeps the
        // subtraction for `sealed` from wrapping.
        if (header[0] != applicationData || length < tagBytes + 1 || length > maxTlsRecordBytes - headerBytes)
            return std::unexpected(error("tls: the phone sent a malformed record"));
        // An incomplete record must be left before nonce() is called, or the count would advance
        // for a record that is opened again later.
        if (size - out.consumed < headerBytes + length) break;

        unsigned char nonce[nonceBytes];
        keys_.nonce(nonce);
        unsigned char* body = header + headerBytes;
        // For a length field of 517, 501 bytes are ciphertext; without padding that gives 500
        // bytes of content and one type byte, from 522 bytes on the wire.
        const auto sealed = static_cast<int>(length - tagBytes);
        int n = 0;
        int last = 0;
        EVP_CIPHER_CTX* ctx = keys_.cipher();
        const bool authentic =
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, header, static_cast<int>(headerBytes)) == 1 &&
            EVP_DecryptUpdate(ctx, body, &n, body, sealed) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagBytes), body + sealed) == 1 &&
            EVP_DecryptFinal_ex(ctx, body + n, &last) == 1;
        // The plaintext is already in the buffer before the final call compares the tag, so
        // nothing of this record may be used ahead of this test.
        if (!authentic) {
            // The thread's TLS connections rely on OpenSSL's error queue being empty.
            ERR_clear_error();
            return std::unexpected(error("tls: a record from the phone failed its check"));
        }
        out.consumed += headerBytes + length;

        // The content, its real type, then padding of zeros.
        std::size_t plain = static_cast<std::size_t>(sealed);
        while (plain > 0 && body[plain - 1] == 0) --plain;
        if (plain == 0) return std::unexpected(error("tls: the phone sent a record without a type"));
        const unsigned char type = body[--plain];
        auto* content = reinterpret_cast<char*>(body);
        switch (type) {
        case applicationData:
            if (plain == 0) break;
            // The move closes the gap left by the tag, type, padding and next header. Source and
            // target can overlap, hence memmove. Joining adds no piece, so many small records do
            // not use up maxPieces.
            if (plain < smallPieceBytes && !pieces.empty()) {
                iovec& previous = pieces.back();
                std::memmove(static_cast<char*>(previous.iov_base) + previous.iov_len, content, plain);
                previous.iov_len += plain;
            } else {
                pieces.push_back(iovec{content, plain});
            }
            break;
        case alert:
            // Only the description byte is compared: 0 is close_notify. The alert counts as
            // consumed; records behind it are not opened.
            if (plain == 2 && body[1] == 0) {
                out.closed = true;
                return out;
            }
            return std::unexpected(error("tls: the phone sent an alert"));
        case handshake:
            if (auto taken = takeHandshake(content, plain, out); !taken) return std::unexpected(taken.error());
            break;
        default:
            return std::unexpected(error("tls: the phone sent a record of an unexpected type"));
        }
    }
    return out;
}

// Gathers messages across records, since one may be split or several may share a record. With a
// 200-byte ticket body, 204 bytes must be there before it is passed over; until then the part
// stays in handshake_.
result<void> tls13Opener::takeHandshake(const char* data, std::size_t size, opened& out) {
    if (handshake_.size() + size > maxHandshakeBytes)
        return std::unexpected(error("tls: the phone sent an oversized handshake message"));
    handshake_.append(data, size);
    bool updated = false;
    std::size_t at = 0;
    while (handshake_.size() - at >= 4) {
        const auto* m = reinterpret_cast<const unsigned char*>(handshake_.data() + at);
        const std::size_t length = (std::size_t{m[1]} << 16) | (std::size_t{m[2]} << 8) | m[3];
        if (handshake_.size() - at < 4 + length) break;
        if (m[0] == keyUpdate) {
            // A key change ends its record: nothing may follow it under the old key.
            if (length != 1 || m[4] > 1 || at + 5 != handshake_.size())
                return std::unexpected(error("tls: the phone sent a malformed key update"));
            // 1 means the phone wants our sending key changed too; the flag hands that to the
            // caller, as the opener holds only the receiving keys.
            out.keyUpdateRequested = out.keyUpdateRequested || m[4] == 1;
            updated = true;
        } else if (m[0] != newSessionTicket) {
            return std::unexpected(error("tls: the phone sent an unexpected handshake message"));
        }
        at += 4 + length;
    }
    handshake_.erase(0, at);
    if (!updated) return ok();
    // The switch happens before open() looks at its next record, which is already under the new
    // key with count zero.
    if (!keys_.next()) return std::unexpected(error("tls: cannot derive the phone's record keys"));
    return ok();
}

std::optional<tls13Sealer> tls13Sealer::make(std::uint16_t cipherSuite, std::vector<unsigned char> secret,
                                             std::uint64_t sequence) {
    tls13Sealer sealer;
    if (!sealer.keys_.start(cipherSuite, std::move(secret), sequence, true)) return std::nullopt;
    return sealer;
}

result<void> tls13Sealer::sealRecord(unsigned char type, const char* data, std::size_t size, unsigned char* out) {
    // The length covers data, type byte and tag: 1000 bytes of data give 1017, written as 03 F9.
    // The header is filled first because it is authenticated as additional data.
    const std::size_t length = size + 1 + tagBytes;
    out[0] = applicationData;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(length >> 8);
    out[4] = static_cast<unsigned char>(length);
    unsigned char nonce[nonceBytes];
    keys_.nonce(nonce);
    unsigned char* body = out + headerBytes;
    int n = 0;
    EVP_CIPHER_CTX* ctx = keys_.cipher();
    // These ciphers put out as many bytes as they take in, so the type lands at body + size and
    // the tag right behind it.
    const bool sealed =
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &n, out, static_cast<int>(headerBytes)) == 1 &&
        (size == 0 ||
         EVP_EncryptUpdate(ctx, body, &n, reinterpret_cast<const unsigned char*>(data), static_cast<int>(size)) == 1) &&
        EVP_EncryptUpdate(ctx, body + size, &n, &type, 1) == 1 && EVP_EncryptFinal_ex(ctx, body + size + 1, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagBytes), body + size + 1) == 1;
    if (!sealed) {
        ERR_clear_error();
        return std::unexpected(error("tls: cannot seal a record"));
    }
    return ok();
}

// `out` needs room for the data plus overheadBytes for each chunk begun. Empty data produces no
// record and uses no sequence number.
result<std::size_t> tls13Sealer::seal(const char* data, std::size_t size, char* out) {
    auto* at = reinterpret_cast<unsigned char*>(out);
    for (std::size_t done = 0; done < size;) {
        const std::size_t chunk = std::min(size - done, maxPlaintext);
        if (auto sealed = sealRecord(applicationData, data + done, chunk, at); !sealed)
            return std::unexpected(sealed.error());
        at += chunk + overheadBytes;
        done += chunk;
    }
    return static_cast<std::size_t>(at - reinterpret_cast<unsigned char*>(out));
}

result<std::size_t> tls13Sealer::sealKeyUpdate(char* out) {
    // The last byte, 0, asks for no key update in return.
    static constexpr char message[] = {static_cast<char>(keyUpdate), 0, 0, 1, 0};
    if (auto sealed = sealRecord(handshake, message, sizeof message, reinterpret_cast<unsigned char*>(out)); !sealed)
        return std::unexpected(sealed.error());
    // Only after sealing: the message itself must go out under the old key, and whatever is sealed
    // next uses the new one. The caller has to send the records in that same order.
    if (!keys_.next()) return std::unexpected(error("tls: cannot derive our record keys"));
    return keyUpdateBytes;
}

result<std::size_t> tls13Sealer::sealCloseAlert(char* out) {
    // Level 1 (warning), description 0 (close_notify), the same description open() accepts as a
    // regular end.
    static constexpr char closeNotify[] = {1, 0};
    if (auto sealed = sealRecord(alert, closeNotify, sizeof closeNotify, reinterpret_cast<unsigned char*>(out)); !sealed)
        return std::unexpected(sealed.error());
    return closeAlertBytes;
}

}  // namespace pelmora
