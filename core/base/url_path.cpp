#include "core/base/url_path.h"

#include <vector>

namespace pelmora {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(std::string_view raw, bool plusIsSpace) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return std::nullopt;
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool keepsInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
        case '/': case ':': case ';': case '=': case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view raw) { return unescape(raw, false); }

std::string cleanURLPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const auto segment = path.substr(i, slash - i);
        i = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (const auto& segment : segments) {
        out += '/';
        out += segment;
    }
    if (out.empty()) return "/";
    // A trailing slash names a directory; the clean form keeps it.
    if (path.back() == '/') out += '/';
    return out;
}

std::string escapePath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (keepsInPath(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
    std::size_t i = 0;
    while (i <= rawQuery.size()) {
        auto amp = rawQuery.find('&', i);
        if (amp == std::string_view::npos) amp = rawQuery.size();
        const auto pair = rawQuery.substr(i, amp - i);
        i = amp + 1;
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const auto eq = pair.find('=');
        const auto rawKey = pair.substr(0, eq);
        const auto rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = unescape(rawKey, true);
        auto value = unescape(rawValue, true);
        if (!key || !value) continue;
        if (*key == name) return value;
    }
    return std::nullopt;
}

}  // namespace pelmora
