#pragma once
// Checks the fuzz targets work out for themselves rather than take from the code under
// test.

#include <cstddef>
#include <string_view>

namespace pelmora::fuzz {

inline bool lowerHex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace pelmora::fuzz
