#pragma once
// Cryptographic randomness from OpenSSL's generator, which draws on the operating
// system's source. Safe from any thread. A failing generator means the process cannot
// make keys, nonces or secrets at all, so these functions abort rather than return.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pelmora {

void randomBytes(std::span<std::uint8_t> out);

// n random bytes as 2n lower-case hexadecimal characters, high nibble first.
std::string randomHex(std::size_t n);

// Lower-case hexadecimal text of bytes, high nibble first.
std::string hexEncode(std::span<const std::uint8_t> bytes);

}  // namespace pelmora
