#include "core/base/ip.h"

#include "core/base/text.h"

#include <algorithm>
#include <cassert>

namespace pelmora {

namespace {

// What stands before the four IPv4 bytes of a mapped address; its 12 bytes are the 96 bits that
// `contains` and `masked` add to an IPv4 length.
constexpr std::array<std::uint8_t, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

error invalidAddress(std::string_view text) {
    return error("invalid IP address: " + quotedText(text));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal parts into out[0..3]; false for anything but the one accepted spelling.
bool parseDotted(std::string_view s, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (s.empty() || s.front() != '.') return false;
            s.remove_prefix(1);
        }
        std::size_t n = 0;
        int value = 0;
        while (n < s.size() && isDigit(s[n])) {
            // A leading zero would let "010" and "10" name the same part.
            if (n == 1 && s[0] == '0') return false;
            value = value * 10 + (s[n] - '0');
            // Checked after each digit, so the value never passes 2559 and a long run of digits
            // cannot overflow it.
            if (value > 255) return false;
            ++n;
        }
        if (n == 0) return false;
        out[part] = static_cast<std::uint8_t>(value);
        s.remove_prefix(n);
    }
    // Anything after the fourth part, as in "1.2.3.4.5", is refused here.
    return s.empty();
}

// Takes the text without its zone. Groups are written from the front as they come, and the bytes
// after "::" are moved to the end once their number is known. On false, `out` may be partly
// filled.
bool parseV6(std::string_view s, std::array<std::uint8_t, 16>& out) {
    out.fill(0);
    int ellipsis = -1;  // byte offset where "::" stands, if any
    int i = 0;          // bytes filled so far

    // A leading "::" is taken here because the loop expects a group first; a single leading colon
    // then fails there for want of digits. For "::" alone the loop does not run and all bytes stay
    // zero.
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
    }
    while (!s.empty()) {
        std::size_t n = 0;
        int group = 0;
        // Reads up to five digits, one more than a group may have, so that "12345" is seen as too
        // long instead of being split.
        while (n < s.size() && n < 5 && hexValue(s[n]) >= 0) {
            group = group * 16 + hexValue(s[n]);
            ++n;
        }
        if (n == 0 || n > 4) return false;

        if (n < s.size() && s[n] == '.') {
            // A dotted tail fills the last 32 bits and must end the text.
            if (i > 12) return false;
            // `s` still begins at the first decimal digit, so the hexadecimal reading of it in
            // `group` is simply dropped.
            if (!parseDotted(s, out.data() + i)) return false;
            i += 4;
            s = {};
            break;
        }
        // Stops a ninth group before it is written past the end; `i` is even here, so `i + 1` is
        // in range too.
        if (i >= 16) return false;
        out[i] = static_cast<std::uint8_t>(group >> 8);
        out[i + 1] = static_cast<std::uint8_t>(group & 0xff);
        i += 2;
        s.remove_prefix(n);
        if (s.empty()) break;

        if (s.front() != ':') return false;
        s.remove_prefix(1);
        if (s.empty()) return false;  // a single trailing colon
        if (s.front() == ':') {
            // A second "::" would leave it open how many zeros each one stands for.
            if (ellipsis >= 0) return false;
            ellipsis = i;
            s.remove_prefix(1);
        }
    }
    if (ellipsis >= 0) {
        // "::" stands for at least one zero group; eight groups around it are too many.
        if (i == 16) return false;
        // For "1::2", `i` is 4 and `ellipsis` is 2, so the tail is 2 bytes and the gap 12: bytes 2
        // and 3 move to 14 and 15, and bytes 2 to 13 are cleared.
        int tail = i - ellipsis;
        int gap = 16 - i;
        // Copied from the last byte down, since the two ranges overlap when the tail is longer
        // than the gap, and going upwards would overwrite bytes not yet moved.
        for (int j = tail - 1; j >= 0; --j) out[ellipsis + gap + j] = out[ellipsis + j];
        for (int j = 0; j < gap; ++j) out[ellipsis + j] = 0;
    } else if (i != 16) {
        return false;
    }
    return true;
}

// Drops leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
void appendHexGroup(std::string& out, unsigned group) {
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (group >> shift) & 0xf;
        if (d != 0 || started || shift == 0) {
            out += digits[d];
            started = true;
        }
    }
}

void appendDotted(std::string& out, const std::uint8_t* b) {
    for (int k = 0; k < 4; ++k) {
        if (k > 0) out += '.';
        out += std::to_string(b[k]);
    }
}

}  // namespace

// A colon anywhere selects IPv6. A zone is therefore refused on plain IPv4, where '%' is no digit
// or dot, and a mapped address stays IPv6 until `unmap`.
result<ipAddr> ipAddr::parse(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        std::array<std::uint8_t, 4> b{};
        if (!parseDotted(text, b.data())) return std::unexpected(invalidAddress(text));
        return v4(b[0], b[1], b[2], b[3]);
    }

    std::string_view body = text;
    std::string_view zone;
    // Splits at the first '%'; the rest is the zone, taken as it is as long as it is not empty.
    if (auto pct = body.find('%'); pct != std::string_view::npos) {
        zone = body.substr(pct + 1);
        body = body.substr(0, pct);
        if (zone.empty()) return std::unexpected(invalidAddress(text));
    }
    std::array<std::uint8_t, 16> b{};
    if (!parseV6(body, b)) return std::unexpected(invalidAddress(text));
    ipAddr ip = from16(b);
    ip.zone_ = std::string(zone);
    return ip;
}

ipAddr ipAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    ipAddr ip;
    ip.family_ = family::v4;
    std::copy(mappedPrefix.begin(), mappedPrefix.end(), ip.bytes_.begin());
    ip.bytes_[12] = a;
    ip.bytes_[13] = b;
    ip.bytes_[14] = c;
    ip.bytes_[15] = d;
    return ip;
}

ipAddr ipAddr::from16(const std::array<std::uint8_t, 16>& bytes) {
    ipAddr ip;
    ip.family_ = family::v6;
    ip.bytes_ = bytes;
    return ip;
}

bool ipAddr::is4in6() const {
    return is6() && std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes_.begin());
}

// The caller must have checked the family: the assert is gone in builds with NDEBUG, and other
// addresses would then yield their last four bytes.
std::array<std::uint8_t, 4> ipAddr::as4() const {
    assert(is4() || is4in6());
    return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

// On an address that is not IPv6 the zone is ignored; an empty one removes the zone there was.
ipAddr ipAddr::withZone(std::string_view zone) const {
    ipAddr ip = *this;
    if (is6()) ip.zone_ = std::string(zone);
    return ip;
}

// The result of unmapping carries no zone, even if the mapped address had one.
ipAddr ipAddr::unmap() const {
    if (!is4in6()) return *this;
    return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

bool ipAddr::isLoopback() const {
    ipAddr ip = unmap();
    if (ip.is4()) return ip.bytes_[12] == 127;
    if (ip.is6()) return ip.bytes_ == std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return false;
}

// The mask 0xf0 covers 172.16 to 172.31: 20 & 0xf0 is 16, while 32 & 0xf0 is 32. For IPv6, 0xfe
// lets both fc and fd through.
bool ipAddr::isPrivate() const {
    ipAddr ip = unmap();
    const auto& b = ip.bytes_;
    if (ip.is4())
        return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
    if (ip.is6()) return (b[0] & 0xfe) == 0xfc;
    return false;
}

bool ipAddr::isMulticast() const {
    ipAddr ip = unmap();
    if (ip.is4()) return (ip.bytes_[12] & 0xf0) == 224;
    if (ip.is6()) return ip.bytes_[0] == 0xff;
    return false;
}

// For IPv6 the top ten bits count, so the second byte may run from 0x80 to 0xbf.
bool ipAddr::isLinkLocalUnicast() const {
    ipAddr ip = unmap();
    if (ip.is4()) return ip.bytes_[12] == 169 && ip.bytes_[13] == 254;
    if (ip.is6()) return ip.bytes_[0] == 0xfe && (ip.bytes_[1] & 0xc0) == 0x80;
    return false;
}

bool ipAddr::isUnspecified() const {
    if (is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
    if (is6()) return bytes_ == std::array<std::uint8_t, 16>{};
    return false;
}

// An address of neither family gives an empty string.
std::string ipAddr::text() const {
    std::string out;
    if (is4()) {
        appendDotted(out, bytes_.data() + 12);
        return out;
    }
    if (!is6()) return out;

    if (is4in6()) {
        out = "::ffff:";
        appendDotted(out, bytes_.data() + 12);
    } else {
        unsigned groups[8];
        for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];

        // The first of the longest runs of two or more zero groups becomes "::".
        int bestStart = -1, bestLen = 1;
        for (int g = 0; g < 8;) {
            if (groups[g] != 0) {
                ++g;
                continue;
            }
            int start = g;
            while (g < 8 && groups[g] == 0) ++g;
            // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
            // "2001:db8::1:0:0:1". As `bestLen` starts at 1, a lone zero group is written as "0".
            if (g - start > bestLen) {
                bestStart = start;
                bestLen = g - start;
            }
        }
        for (int g = 0; g < 8; ++g) {
            if (g == bestStart) {
                out += "::";
                // The loop's own increment makes up the last step past the run.
                g += bestLen - 1;
                continue;
            }
            // After "::" the text already ends in a colon, so none is added.
            if (!out.empty() && out.back() != ':') out += ':';
            appendHexGroup(out, groups[g]);
        }
    }
    if (!zone_.empty()) {
        out += '%';
        out += zone_;
    }
    return out;
}

// Bits beyond the length are kept as given; `masked` clears them. A zone is refused.
result<ipPrefix> ipPrefix::parse(std::string_view text) {
    auto bad = [&] { return std::unexpected(error("invalid IP prefix: " + quotedText(text))); };
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return bad();
    std::string_view bitsText = text.substr(slash + 1);
    auto ip = ipAddr::parse(text.substr(0, slash));
    if (!ip || !ip->zone().empty()) return bad();

    // Three digits at most keep `bits` below 1000, and the next line refuses spellings such as
    // "08" while "0" passes.
    if (bitsText.empty() || bitsText.size() > 3) return bad();
    if (bitsText.size() > 1 && bitsText[0] == '0') return bad();
    int bits = 0;
    for (char c : bitsText) {
        if (!isDigit(c)) return bad();
        bits = bits * 10 + (c - '0');
    }
    if (bits > (ip->is4() ? 32 : 128)) return bad();
    return ipPrefix{*ip, bits};
}

// Both sides must be of the same family, so a mapped address is in no IPv4 prefix, and an address
// with a zone is in no prefix at all.
bool ipPrefix::contains(const ipAddr& ip) const {
    if (!addr.isValid() || ip.is4() != addr.is4() || ip.is6() != addr.is6()) return false;
    if (!ip.zone().empty()) return false;
    if (bits < 0 || bits > (addr.is4() ? 32 : 128)) return false;
    auto a = addr.as16();
    auto b = ip.as16();
    // IPv4 lengths count from byte 12 of the mapped form.
    int total = addr.is4() ? bits + 96 : bits;
    int full = total / 8;
    for (int k = 0; k < full; ++k)
        if (a[k] != b[k]) return false;
    if (int rest = total % 8; rest != 0) {
        auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
        if ((a[full] & mask) != (b[full] & mask)) return false;
    }
    return true;
}

ipPrefix ipPrefix::masked() const {
    if (!addr.isValid()) return *this;
    auto b = addr.as16();
    int total = addr.is4() ? bits + 96 : bits;
    for (int k = 0; k < 16; ++k) {
        int keep = std::clamp(total - 8 * k, 0, 8);
        b[k] &= static_cast<std::uint8_t>(0xff00 >> keep);
    }
    if (addr.is4()) return {ipAddr::v4(b[12], b[13], b[14], b[15]), bits};
    return {ipAddr::from16(b).withZone(addr.zone()), bits};
}

std::string ipPrefix::text() const {
    if (!addr.isValid()) return {};
    return addr.text() + "/" + std::to_string(bits);
}

std::optional<std::string> canonicalIP(std::string_view text) {
    auto ip = ipAddr::parse(text);
    if (!ip) return std::nullopt;
    return ip->text();
}

// Expects the host without brackets, as `splitHostPort` returns it; "[::1]" would get a second
// pair. The host is not checked otherwise.
std::string joinHostPort(std::string_view host, std::uint16_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

// The host comes back without brackets and is not parsed as an address; it may be empty, as for
// ":80".
result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(error(std::string(why) + " in address " + quotedText(text)));
    };
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");

    std::string_view host;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return fail("missing ']'");
        if (close + 1 == text.size()) return fail("missing port");
        // The last colon must directly follow the bracket. This refuses both "[::1]x:80" and
        // "[::1]80", whose last colon lies inside the brackets.
        if (close + 1 != colon) return fail("unexpected text after ']'");
        host = text.substr(1, close - 1);
        if (host.find('[') != std::string_view::npos) return fail("unexpected '['");
    } else {
        host = text.substr(0, colon);
        // A bare "::1" is refused rather than read as host ":" and port 1.
        if (host.find(':') != std::string_view::npos) return fail("too many colons");
        if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket");
    }

    std::string_view portText = text.substr(colon + 1);
    if (portText.empty()) return fail("missing port");
    unsigned port = 0;
    for (char c : portText) {
        if (!isDigit(c)) return fail("invalid port");
        port = port * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so `port` cannot overflow however long the text is; leading
        // zeros and port 0 are accepted.
        if (port > 65535) return fail("invalid port");
    }
    return std::pair<std::string, std::uint16_t>{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace pelmora
