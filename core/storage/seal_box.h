#pragma once
// The seal box encrypts and authenticates one whole store file under the state key with
// AES-256-GCM. Each store has its own associated data, so a file of one store never
// opens as a file of another. A record is the version byte 1, a fresh 12-byte nonce, the
// ciphertext and the 16-byte tag: 29 bytes more than its plaintext.
//
// A box is read-only once made and may be used from several threads at once. It keeps
// the expanded cipher only, never a copy of the raw key, so the caller can zero its key
// as soon as its boxes exist.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pelmora {

// Store names, part of each store's associated data.
inline constexpr std::string_view tailnetStateStore = "tailnet-state";
inline constexpr std::string_view pairingTokensStore = "pairing-tokens";
inline constexpr std::string_view accountlessDevicesStore = "accountless-devices";

inline constexpr std::size_t stateKeySize = 32;
inline constexpr std::size_t sealNonceSize = 12;
inline constexpr std::size_t sealTagSize = 16;
inline constexpr std::uint8_t sealVersion = 1;
inline constexpr std::size_t sealOverhead = 1 + sealNonceSize + sealTagSize;

class sealBox {
public:
    ~sealBox();
    sealBox(const sealBox&) = delete;
    sealBox& operator=(const sealBox&) = delete;

    // The record of `plaintext`. A failing random source or cipher ends the process:
    // there is no way to go on storing secrets without them.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext) const;
    std::vector<std::uint8_t> seal(std::string_view plaintext) const;

    // The plaintext of a record of this box's store under this key. "unknown record" for
    // a record too short or of another version; an authentication error for another key,
    // another store or any damage. The caller clears the plaintext when done with it.
    result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> record) const;

private:
    friend result<std::unique_ptr<sealBox>> newSealBox(std::span<const std::uint8_t> key,
                                                       std::string_view storeName);
    sealBox(EVP_CIPHER_CTX* keyed, std::string aad);

    // Keyed once, never used directly: every call works on its own copy, which is what
    // lets several threads seal and open at the same time.
    EVP_CIPHER_CTX* keyed_;
    const std::string aad_;
};

// A box for the store `storeName` under a 32-byte key; "the key must be 32 bytes"
// otherwise.
result<std::unique_ptr<sealBox>> newSealBox(std::span<const std::uint8_t> key,
                                            std::string_view storeName);

// Overwrites a buffer that held plaintext or key bytes with zeros.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

}  // namespace pelmora
