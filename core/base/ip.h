#pragma once
// IP addresses, prefixes and host:port texts. Phone addresses are map keys everywhere,
// so parsing is strict (one accepted spelling per part, nothing around the address) and
// `text()` gives the single canonical form: dotted decimal for IPv4, RFC 5952 for IPv6.
// All types are plain values; distinct objects may be used from any thread.

#include "core/base/error.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelmora {

class ipAddr {
public:
    // The invalid address: neither is4() nor is6(), and contained in no prefix.
    ipAddr() = default;

    // Accepts "a.b.c.d" (four decimal parts 0-255 without leading zeros) or an IPv6
    // text with an optional dotted IPv4 tail and an optional non-empty "%zone".
    // ::ffff:a.b.c.d stays an IPv6 address; see unmap().
    static result<ipAddr> parse(std::string_view text);

    static ipAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // Always an IPv6 address, also for a mapped IPv4 byte pattern.
    static ipAddr from16(const std::array<std::uint8_t, 16>& bytes);

    bool isValid() const { return family_ != family::none; }
    bool is4() const { return family_ == family::v4; }
    bool is6() const { return family_ == family::v6; }
    bool is4in6() const;

    // The 16-byte form; an IPv4 address gives its mapped form ::ffff:a.b.c.d.
    std::array<std::uint8_t, 16> as16() const { return bytes_; }
    // The last four bytes; meant for is4() and is4in6() addresses.
    std::array<std::uint8_t, 4> as4() const;

    const std::string& zone() const { return zone_; }
    // An IPv4 address carries no zone, so it is returned unchanged; "" removes a zone.
    ipAddr withZone(std::string_view zone) const;
    // The IPv4 address of an is4in6() address (its zone dropped); any other unchanged.
    ipAddr unmap() const;

    // These classify the unmapped address, so ::ffff:10.0.0.1 is private like 10.0.0.1;
    // the zone plays no part.
    bool isLoopback() const;
    bool isPrivate() const;
    bool isMulticast() const;
    bool isLinkLocalUnicast() const;
    // Only 0.0.0.0 and :: themselves.
    bool isUnspecified() const;

    // Canonical text; empty for the invalid address.
    std::string text() const;

    // IPv4 sorts before IPv6; then by bytes, then by zone.
    friend auto operator<=>(const ipAddr&, const ipAddr&) = default;
    friend bool operator==(const ipAddr&, const ipAddr&) = default;

private:
    enum class family : std::uint8_t { none, v4, v6 };

    family family_ = family::none;
    std::array<std::uint8_t, 16> bytes_{};
    std::string zone_;
};

struct ipPrefix {
    ipAddr addr;
    int bits = 0;

    // "100.64.0.0/10" or "fd7a:115c:a1e0::/48"; the address may have host bits set (they
    // are kept, see masked()), may not carry a zone, and the length is decimal without
    // leading zeros, at most 32 or 128.
    static result<ipPrefix> parse(std::string_view text);

    // Compares families as they are: an IPv4 address never lies in an IPv6 prefix, and an
    // is4in6() address never lies in an IPv4 prefix, so callers that want ::ffff:a.b.c.d
    // treated as a.b.c.d must unmap() first. A zoned address lies in no prefix.
    bool contains(const ipAddr& ip) const;
    // The same prefix with the host bits of the address cleared.
    ipPrefix masked() const;
    // The address's canonical text, "/" and the length; host bits are not cleared.
    std::string text() const;

    friend bool operator==(const ipPrefix&, const ipPrefix&) = default;
};

// The canonical text of a valid address text; no white space is trimmed.
std::optional<std::string> canonicalIP(std::string_view text);

// "host:port", with the host in brackets when it contains a colon ("[::1]:80").
std::string joinHostPort(std::string_view host, std::uint16_t port);

// Splits "host:port" or "[host]:port". The host is not checked to be an address and may
// be empty; the port must be present, decimal digits only, at most 65535.
result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view text);

}  // namespace pelmora
