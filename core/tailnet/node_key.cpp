/*
 * Makes, stores and converts the node's X25519 private key. New keys, kept bytes and parsed text
 * all pass through fromBytes, so a key object holds a clamped scalar from the start. Private bytes
 * are wiped from temporaries, from moved-from objects and on destruction; the text form is an
 * ordinary string that its receiver has to look after.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/random.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora::tailnet {

nodePrivateKey nodePrivateKey::generate() {
    std::array<std::uint8_t, 32> raw;
    randomBytes(raw);
    auto key = fromBytes(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

nodePrivateKey nodePrivateKey::fromBytes(const std::array<std::uint8_t, 32>& raw) {
    nodePrivateKey key;
    key.raw_ = raw;
    // X25519 clamping, so the stored bytes are exactly the scalar that is used.
    key.raw_[0] &= 248;
    // Clears the top bit and sets the one below it: 0xff becomes 0x7f and 0x00 becomes 0x40.
    key.raw_[31] = static_cast<std::uint8_t>((key.raw_[31] & 127) | 64);
    return key;
}

nodePrivateKey::~nodePrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

nodePrivateKey::nodePrivateKey(nodePrivateKey&& other) noexcept : raw_(other.raw_) {
    OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
}

nodePrivateKey& nodePrivateKey::operator=(nodePrivateKey&& other) noexcept {
    // Without this test, moving a key onto itself would wipe it.
    if (this != &other) {
        raw_ = other.raw_;
        OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
    }
    return *this;
}

// Derives the public key anew on each call; nothing is cached. A failure ends the process, so
// callers have no error to handle.
std::array<std::uint8_t, 32> nodePrivateKey::publicKey() const {
    std::array<std::uint8_t, 32> pub{};
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw_.data(), raw_.size());
    std::size_t len = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
        // Only a broken crypto library gets here; a node key cannot be made without it.
        std::fputs("pelmora: X25519 is unavailable\n", stderr);
        std::abort();
    }
    EVP_PKEY_free(pkey);
    return pub;
}

std::string nodePrivateKey::publicText() const {
    const auto pub = publicKey();
    return "nodekey:" + hexEncode(pub);
}

namespace {
constexpr std::string_view privateKeyPrefix = "privkey:";

// Upper-case digits give -1 too, so just the spelling privateText writes is accepted.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string nodePrivateKey::privateText() const { return std::string(privateKeyPrefix) + hexEncode(raw_); }

result<nodePrivateKey> nodePrivateKey::fromPrivateText(std::string_view text) {
    // The length must be exactly 8 + 64 = 72 characters, which keeps the digit loop inside the
    // text.
    if (!text.starts_with(privateKeyPrefix) || text.size() != privateKeyPrefix.size() + 64)
        return std::unexpected(error("invalid node private key"));
    text.remove_prefix(privateKeyPrefix.size());
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int hi = hexDigit(text[2 * i]);
        const int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(raw.data(), raw.size());
            return std::unexpected(error("invalid node private key"));
        }
        // The high digit comes first: "a7" gives 10 << 4 | 7 = 167.
        raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    auto key = fromBytes(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

}  // namespace pelmora::tailnet
