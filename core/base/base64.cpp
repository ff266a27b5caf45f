/*
 * Converts between bytes and base64 text by packing three bytes, or four characters of six bits,
 * into one 24-bit value and cutting it up the other way. Only the last group may be short, and
 * both directions treat it apart.
 */
#include "core/base/base64.h"

namespace pelmora {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "=" yields -1 like any foreign character, so padding anywhere but at the end is refused by the
// decoder's ordinary check.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

error invalidAt(std::size_t offset) {
    return error("invalid base64 text at byte " + std::to_string(offset));
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits. The single byte "M" (0x4D) splits into 19 and 16,
        // giving "TQ==".
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Also keeps the four reads of each group in bounds. Empty text passes and decodes to no
    // bytes.
    if (text.size() % 4 != 0) return std::unexpected(error("invalid base64 text: truncated"));
    out.reserve(text.size() / 4 * 3);

    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding may only close the final quantum: "xx==" or "xxx=".
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;

        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (k >= 4 - pad) {
                // Padding shifts in zeros so the bytes keep their places in the 24 bits. "TR=="
                // leaves 0x1000 in the low 16 bits and is refused at byte 1, where "TQ==" leaves
                // none.
                v <<= 6;
                continue;
            }
            int s = sextet(text[i + k]);
            if (s < 0) return std::unexpected(invalidAt(i + k));
            v = (v << 6) | static_cast<std::uint32_t>(s);
        }
        // Bits the padding leaves unused must be zero, or two texts would decode alike.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
            return std::unexpected(invalidAt(i + 3 - pad));

        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace pelmora
