#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), the form every byte
// string of our JSON and state files takes. Decoding is strict so that one byte string
// has one text: padding is required, white space and characters outside the alphabet
// are refused, and so are unused low bits that are not zero. Pure functions, safe from
// any thread.

#include "core/base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Errors name the offending byte offset but never quote the text, which may be a secret.
result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace pelmora
