#include "core/storage/seal_box.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/base/random.h"

namespace pelmora {

namespace {

// The associated data of a store is label + store name + suffix. These bytes are part
// of every sealed file ever written: they must never change, or no existing file opens.
constexpr std::string_view aadLabel = "pelmora1/";  // 9 bytes, ends in "/"
constexpr std::string_view aadSuffix = "/v1";       // 3 bytes, begins with "/"
static_assert(aadLabel.size() == 9 && aadLabel.back() == '/');
static_assert(aadSuffix.size() == 3 && aadSuffix.front() == '/');

[[noreturn]] void cipherFailed() {
    std::fputs("pelmora: the AES-GCM cipher failed\n", stderr);
    std::abort();
}

struct ctxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using ctxPtr = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

// A working copy of the keyed context, so that concurrent calls never share one.
ctxPtr copyOf(const EVP_CIPHER_CTX* keyed) {
    ctxPtr c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CIPHER_CTX_copy(c.get(), keyed) != 1) return nullptr;
    return c;
}

const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

sealBox::sealBox(EVP_CIPHER_CTX* keyed, std::string aad) : keyed_(keyed), aad_(std::move(aad)) {}

sealBox::~sealBox() { EVP_CIPHER_CTX_free(keyed_); }

result<std::unique_ptr<sealBox>> newSealBox(std::span<const std::uint8_t> key,
                                            std::string_view storeName) {
    if (key.size() != stateKeySize) return std::unexpected(error("the key must be 32 bytes"));
    ctxPtr keyed(EVP_CIPHER_CTX_new());
    if (!keyed) return std::unexpected(error("cannot make the cipher context"));
    // AES-256-GCM keyed once; each call adds its own nonce and direction.
    if (EVP_EncryptInit_ex2(keyed.get(), EVP_aes_256_gcm(), key.data(), nullptr, nullptr) != 1)
        return std::unexpected(error("cannot set up AES-256-GCM"));
    std::string aad;
    aad.reserve(aadLabel.size() + storeName.size() + aadSuffix.size());
    aad.append(aadLabel).append(storeName).append(aadSuffix);
    return std::unique_ptr<sealBox>(new sealBox(keyed.release(), std::move(aad)));
}

std::vector<std::uint8_t> sealBox::seal(std::string_view plaintext) const {
    return seal(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

std::vector<std::uint8_t> sealBox::seal(std::span<const std::uint8_t> plaintext) const {
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - sealOverhead) cipherFailed();
    std::vector<std::uint8_t> out(sealOverhead + plaintext.size());
    out[0] = sealVersion;
    std::uint8_t* nonce = out.data() + 1;
    std::uint8_t* body = nonce + sealNonceSize;
    randomBytes(std::span(nonce, sealNonceSize));

    ctxPtr c = copyOf(keyed_);
    // GCM is a stream mode: the ciphertext is as long as the plaintext and the final
    // step adds no bytes.
    int len = 0;
    if (!c || EVP_EncryptInit_ex2(c.get(), nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &len, bytesOf(aad_), static_cast<int>(aad_.size())) != 1 ||
        (!plaintext.empty() &&
         EVP_EncryptUpdate(c.get(), body, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(c.get(), body + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealTagSize),
                            body + plaintext.size()) != 1)
        cipherFailed();
    return out;
}

result<std::vector<std::uint8_t>> sealBox::open(std::span<const std::uint8_t> record) const {
    if (record.size() < sealOverhead || record[0] != sealVersion ||
        record.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(error("unknown record"));
    const std::uint8_t* nonce = record.data() + 1;
    std::span<const std::uint8_t> body = record.subspan(1 + sealNonceSize, record.size() - sealOverhead);
    const std::uint8_t* tag = body.data() + body.size();

    ctxPtr c = copyOf(keyed_);
    std::vector<std::uint8_t> plain(body.size());
    int len = 0;
    if (!c || EVP_DecryptInit_ex2(c.get(), nullptr, nullptr, nonce, nullptr) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &len, bytesOf(aad_), static_cast<int>(aad_.size())) != 1 ||
        (!body.empty() &&
         EVP_DecryptUpdate(c.get(), plain.data(), &len, body.data(), static_cast<int>(body.size())) != 1) ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(sealTagSize),
                            const_cast<std::uint8_t*>(tag)) != 1) {
        wipe(plain);
        return std::unexpected(error("cannot set up AES-256-GCM"));
    }
    if (EVP_DecryptFinal_ex(c.get(), plain.data() + plain.size(), &len) != 1) {
        // Unauthenticated bytes must never leave here, not even in freed memory.
        wipe(plain);
        return std::unexpected(error("message authentication failed"));
    }
    return plain;
}

void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace pelmora
