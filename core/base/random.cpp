/*
 * Fills buffers with random bytes from OpenSSL and renders bytes as hexadecimal text; randomHex
 * joins the two and wipes its raw buffer before returning.
 */
#include "core/base/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pelmora {

void randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("pelmora: the random source failed\n", stderr);
        std::abort();
    }
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The byte 0xa7 gives 'a' here and '7' on the next line.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string randomHex(std::size_t n) {
    std::vector<std::uint8_t> raw(n);
    randomBytes(raw);
    std::string text = hexEncode(raw);
    // Unlike a plain memset, this wipe is not optimised away just before the buffer is freed.
    OPENSSL_cleanse(raw.data(), raw.size());
    return text;
}

}  // namespace pelmora
