/*
 * Splits, decodes and escapes the parts of request targets and app links. Decoding goes through
 * one percent-decoder with a switch for "+", and escaping through one loop that is told which
 * bytes to keep. Queries are cut at "&" and "=" in their raw form and decoded afterwards, so an
 * escaped separator stays part of a name or value. The two query readers differ in strictness: the
 * plain lookup passes over a bad pair, while the app link reader gives up the whole link.
 */
#include "core/base/url_path.h"

#include <vector>

#include "core/base/text.h"

namespace pelmora {

namespace {

// The -1 for a byte that is no hex digit is tested in unescape before two digits are combined.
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
            // Two digits must follow the sign: for "%4" both i + 2 and the size are 2, so it is
            // refused, while "%41" gives 4 * 16 + 1 = 65, an "A".
            if (i + 2 >= raw.size()) return std::nullopt;
            const int hi = hexValue(raw[i + 1]);
            const int lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Stepping over both digits keeps decoded text from being decoded again: "%2541" gives
            // "%41", not "A".
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// "%", "?" and "#" are not kept, so one that was decoded into a path is escaped again and cannot
// start an escape, a query or a fragment. "/" is kept as the separator.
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

// Every byte that `keep` does not keep as %XX.
template <class Keep>
std::string escapeExcept(std::string_view text, Keep keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Byte 0xE9 gives the indexes 14 and 9, so "%E9"; a negative char would index outside the
        // table.
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

bool validSchemeText(std::string_view s) {
    if (s.empty()) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s[0])) return false;
    for (const char c : s) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view raw) { return unescape(raw, false); }

// Expects decoded text, since an escaped dot segment is not recognised here. "/a/./b/../c/" leaves
// the segments a and c and gives "/a/c/".
std::string cleanURLPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    // An i equal to the size stands for the empty piece after a trailing slash; substr accepts
    // that position, and the next i lies past the end.
    while (i <= path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const auto segment = path.substr(i, slash - i);
        i = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // At the root there is nothing to drop, so "/../a" gives "/a".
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
    // This return also covers an empty path, on which path.back() below would be undefined.
    if (out.empty()) return "/";
    // A trailing slash names a directory; the clean form keeps it.
    if (path.back() == '/') out += '/';
    return out;
}

std::string escapePath(std::string_view path) { return escapeExcept(path, keepsInPath); }

std::string escapeQueryComponent(std::string_view text) {
    return escapeExcept(text, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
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
        // Without a "=" eq is npos, so substr takes the whole pair as the name and the value is
        // empty.
        const auto rawKey = pair.substr(0, eq);
        const auto rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = unescape(rawKey, true);
        auto value = unescape(rawValue, true);
        if (!key || !value) continue;
        // The comparison is on decoded text, so `name` is passed unescaped: "a%62=1" answers a
        // search for "ab".
        if (*key == name) return value;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> appLinkValues(std::string_view uri, std::string_view scheme,
                                                      std::string_view host, std::span<const std::string_view> keys) {
    // A fragment, even an empty one, is no part of an app link.
    if (uri.find('#') != std::string_view::npos) return std::nullopt;
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view givenScheme = uri.substr(0, colon);
    // Only the link's own scheme is lower-cased, so the caller has to pass `scheme` in lower case.
    if (!validSchemeText(givenScheme) || toLower(givenScheme) != scheme) return std::nullopt;
    std::string_view rest = uri.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);

    // The authority runs to the query. A "/" before it starts a path, and "@" marks user
    // information; both are refused, as is a port, since the host must match exactly.
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    const std::string_view givenHost = rest.substr(0, question);
    if (givenHost.find('/') != std::string_view::npos || givenHost.find('@') != std::string_view::npos)
        return std::nullopt;
    if (givenHost != host) return std::nullopt;

    // An unset slot means the key has not been seen, which differs from a key that was given an
    // empty value.
    std::vector<std::optional<std::string>> values(keys.size());
    std::string_view query = rest.substr(question + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.find(';') != std::string_view::npos) return std::nullopt;
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            auto key = unescape(pair.substr(0, eq), true);
            auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
            if (!key || !value) return std::nullopt;
            // The search stops at the first match, so `keys` must hold no name twice: the second
            // slot would stay unset and every link would be refused.
            std::size_t slot = 0;
            while (slot < keys.size() && keys[slot] != *key) ++slot;
            if (slot == keys.size() || values[slot]) return std::nullopt;
            values[slot] = std::move(*value);
        }
        // Tested after the pair is handled, so the last pair counts too and remove_prefix never
        // sees npos.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    std::vector<std::string> out;
    out.reserve(values.size());
    for (auto& v : values) {
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace pelmora
