// Fuzz target for `lanAnswer`: arbitrary datagrams must neither crash nor leak, and an
// accepted one must obey the answer rules that can be checked from the outside.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "core/lan/discovery.h"

namespace {

// Checked here on its own rather than with the parser's helper, so a fault there shows.
bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        std::size_t n;
        char32_t cp;
        if (b(i) < 0x80) {
            n = 1, cp = b(i);
        } else if (b(i) >= 0xc2 && b(i) <= 0xdf) {
            n = 2, cp = b(i) & 0x1f;
        } else if (b(i) >= 0xe0 && b(i) <= 0xef) {
            n = 3, cp = b(i) & 0x0f;
        } else if (b(i) >= 0xf0 && b(i) <= 0xf4) {
            n = 4, cp = b(i) & 0x07;
        } else {
            return false;
        }
        if (n > s.size() - i) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(i + k) & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (b(i + k) & 0x3f);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
        if (cp >= 0xd800 && cp <= 0xdfff) return false;
        i += n;
    }
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "lan_answer_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    const auto label = pelmora::lanAnswer(datagram);
    if (!label) return 0;

    if (!validUTF8(*label)) fail("label is not valid UTF-8");
    // The label is a part of one name in the message, and a name is at most 255 bytes.
    if (label->size() > 255 || label->size() > size) fail("label longer than any name the datagram can hold");
    if (pelmora::lanAnswer(datagram) != label) fail("same datagram, different answer");

    // The header alone decides these: a query, or a response with an error code, never
    // announces a phone however its records read.
    std::vector<std::uint8_t> changed(data, data + size);
    changed[2] &= 0x7f;
    if (pelmora::lanAnswer(changed)) fail("a query was taken for an answer");
    changed = std::vector<std::uint8_t>(data, data + size);
    changed[3] = static_cast<std::uint8_t>((changed[3] & 0xf0) | 0x03);
    if (pelmora::lanAnswer(changed)) fail("a response with an error code was taken for an answer");
    return 0;
}
