// The invitation URI of local pairing and the address rules of the two channels.

#include <gtest/gtest.h>

#include "core/lan/pairing.h"

namespace pelmora {
namespace {

// 64 lower-case hex digits, the form the key must have; the refusal cases derive their 63-digit,
// 65-digit and upper-case variants from it.
const std::string pin = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Escapes each byte, even those that need no escape, so the text grows threefold: "1" is byte 0x31
// and becomes "%31". The loop variable is unsigned so that bytes above 0x7f still give table
// indexes from 0 to 15.
std::string percentEncoded(std::string_view s) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : s) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// A valid invitation padded with empty pairs (which decode to nothing) to `size` bytes.
std::string invitationOfSize(std::size_t size) {
    // The unpadded URI already has 256 bytes: 16 up to "v=", 3 for the escaped "1", 16 for the ip
    // pair, 5 for "&key=", 192 for the escaped key, 6 for "&code=" and 18 for the escaped code. A
    // size of 256 therefore adds nothing and 257 adds one "&". A smaller size still returns 256
    // bytes, so changing a value here shifts what the two length cases test.
    std::string uri = "pelmora://lan?v=" + percentEncoded("1") + "&ip=192.168.1.20&key=" + percentEncoded(pin) +
                      "&code=" + percentEncoded("123456");
    while (uri.size() < size) uri += '&';
    return uri;
}

// Rows vary the spelling of an invitation while the decoded values stay valid. In the escape row
// "%76" is "v", "%32%30" is "20" and "%36" is "6", so it must decode to the same address as the
// plain form.
TEST(parseDeviceInvite, acceptsInvitationsThatKeepEveryRule) {
    const struct {
        const char* why;
        std::string uri;
        std::string channel;
        std::string ip;
    } cases[] = {
        {"the plain form", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin + "&code=123456", "lan", "192.168.1.20"},
        {"keys in another order", "pelmora://lan?code=123456&key=" + pin + "&ip=10.0.0.7&v=1", "lan", "10.0.0.7"},
        {"the scheme in capitals", "PELMORA://lan?v=1&ip=192.168.1.20&key=" + pin + "&code=123456", "lan",
         "192.168.1.20"},
        {"the scheme in mixed case", "PelMora://lan?v=1&ip=172.16.4.5&key=" + pin + "&code=000000", "lan",
         "172.16.4.5"},
        {"percent escapes in names and values",
         "pelmora://lan?%76=1&ip=192.168.1.%32%30&key=" + pin + "&code=12345%36", "lan", "192.168.1.20"},
        {"empty pairs between the keys", "pelmora://lan?v=1&&ip=192.168.1.20&key=" + pin + "&code=123456&", "lan",
         "192.168.1.20"},
        {"the tailnet channel", "pelmora://tailscale?v=1&ip=100.101.102.103&key=" + pin + "&code=654321",
         "tailscale", "100.101.102.103"},
        {"an overlay IPv6 address in canonical form",
         "pelmora://tailscale?v=1&ip=fd7a:115c:a1e0:0:0:0:0:1&key=" + pin + "&code=654321", "tailscale",
         "fd7a:115c:a1e0::1"},
        {"exactly 256 bytes", invitationOfSize(256), "lan", "192.168.1.20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto parsed = parseDeviceInvite(c.uri, c.channel);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        // The address is compared in canonical text, not as it was written:
        // "fd7a:115c:a1e0:0:0:0:0:1" must come back as "fd7a:115c:a1e0::1".
        EXPECT_EQ(parsed->ip, c.ip);
        // In the 256-byte row the key arrives fully escaped, so equality here also shows that it
        // was decoded before being stored.
        EXPECT_EQ(parsed->pin, pin);
        // The codes differ from row to row, so only their form is checked here.
        EXPECT_TRUE(isPairingCode(parsed->code));
        EXPECT_FALSE(parsed->manual);
        EXPECT_FALSE(parsed->localOnly);
    }
    // A code is text, not a number: its leading zero has to survive parsing.
    EXPECT_EQ(parseDeviceInvite("pelmora://lan?v=1&ip=192.168.1.20&key=" + pin + "&code=012345", "lan")->code,
              "012345");
}

// Rows start from an invitation that would be accepted and break it in one place, so that a
// refusal points at one rule. The 257-byte row, for example, is the accepted 256-byte URI plus one
// "&", and empty pairs are allowed elsewhere, which leaves the length as the reason.
TEST(parseDeviceInvite, refusesInvitationsThatBreakARule) {
    const std::string tail = "&key=" + pin + "&code=123456";
    const std::string good = "pelmora://lan?v=1&ip=192.168.1.20" + tail;
    std::string upperKey = pin;
    // Replaces the "5" at index 10. The key keeps 64 hex digits, so only the letter's case can be
    // the cause of the refusal.
    upperKey[10] = 'A';
    const struct {
        const char* why;
        std::string uri;
        // Rows without a channel are parsed for "lan". The two rows that name their own channel
        // use the same word as host, so host and channel agree and the refusal has to come from
        // the address or from the channel itself.
        std::string channel = "lan";
    } cases[] = {
        {"257 bytes", invitationOfSize(257)},
        {"a fifth key", good + "&x=1"},
        {"v given twice", good + "&v=1"},
        {"code given twice", good + "&code=123456"},
        {"a key missing", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin},
        {"a key without a value", "pelmora://lan?v&ip=192.168.1.20" + tail},
        {"v is 2", "pelmora://lan?v=2&ip=192.168.1.20" + tail},
        {"v is 01", "pelmora://lan?v=01&ip=192.168.1.20" + tail},
        {"an upper-case hex digit in the key", "pelmora://lan?v=1&ip=192.168.1.20&key=" + upperKey + "&code=123456"},
        {"a key of 63 digits", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin.substr(1) + "&code=123456"},
        {"a key of 65 digits", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin + "0&code=123456"},
        {"a code of five digits", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin + "&code=12345"},
        {"a code of seven digits", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin + "&code=1234567"},
        {"a code with a letter", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin + "&code=12345a"},
        {"a code with a blank", "pelmora://lan?v=1&ip=192.168.1.20&key=" + pin + "&code=12345+"},
        {"host tailscale for the channel lan", "pelmora://tailscale?v=1&ip=192.168.1.20" + tail},
        {"the host in capitals", "pelmora://LAN?v=1&ip=192.168.1.20" + tail},
        {"another scheme", "https://lan?v=1&ip=192.168.1.20" + tail},
        {"no authority", "pelmora:lan?v=1&ip=192.168.1.20" + tail},
        {"user information", "pelmora://me@lan?v=1&ip=192.168.1.20" + tail},
        {"a port", "pelmora://lan:80?v=1&ip=192.168.1.20" + tail},
        {"a path of one slash", "pelmora://lan/?v=1&ip=192.168.1.20" + tail},
        {"a path", "pelmora://lan/pair?v=1&ip=192.168.1.20" + tail},
        {"a fragment", good + "#top"},
        {"an empty fragment", good + "#"},
        {"no query", "pelmora://lan"},
        {"a broken escape", "pelmora://lan?v=1&ip=192.168.1.2%3" + tail},
        {"an escape that is no hex", "pelmora://lan?v=1&ip=192.168.1.%zz" + tail},
        {"a semicolon in the query", "pelmora://lan?v=1;ip=192.168.1.20" + tail},
        {"a public address", "pelmora://lan?v=1&ip=8.8.8.8" + tail},
        {"an overlay address on the channel lan", "pelmora://lan?v=1&ip=100.101.102.103" + tail},
        {"a local address on the channel tailscale", "pelmora://tailscale?v=1&ip=192.168.1.20" + tail, "tailscale"},
        {"the IPv4-mapped form of a local address", "pelmora://lan?v=1&ip=::ffff:192.168.1.20" + tail},
        {"an address with a leading zero", "pelmora://lan?v=1&ip=192.168.01.20" + tail},
        {"an address with a blank before it", "pelmora://lan?v=1&ip=+192.168.1.20" + tail},
        {"a channel that is neither", "pelmora://wifi?v=1&ip=192.168.1.20" + tail, "wifi"},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto parsed = parseDeviceInvite(c.uri, c.channel);
        // The address is streamed only if the parse unexpectedly succeeded, which is when reading
        // the value is valid.
        ASSERT_FALSE(parsed.has_value()) << parsed->ip;
        // One message stands for all the broken rules, so a caller cannot tell from it which rule
        // failed.
        EXPECT_EQ(parsed.error().message(), "invalid local pairing invitation");
    }
}

TEST(pairingEndpoint, followsTheChannel) {
    const struct {
        const char* address;
        const char* channel;
        bool expected;
    } cases[] = {
        {"100.64.0.1", "tailscale", true},
        {"fd7a:115c:a1e0::5", "tailscale", true},
        {"100.115.92.1", "tailscale", false},
        {"192.168.1.2", "tailscale", false},
        {"10.1.2.3", "lan", true},
        {"172.31.255.254", "lan", true},
        {"172.32.0.5", "lan", false},
        {"100.64.1.1", "lan", false},
        {"::ffff:192.168.1.40", "lan", false},
        {"10.1.2.3", "", false},
        {"10.1.2.3", "LAN", false},
        {"100.64.0.1", "Tailscale", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " on " + c.channel);
        auto address = ipAddr::parse(c.address);
        // Each address must parse, the IPv4-mapped one included, so that an expected false comes
        // from the channel rule and not from bad text.
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(pairingEndpoint(*address, c.channel), c.expected);
    }
}

TEST(isPairingCode, wantsSixDecimalDigits) {
    EXPECT_TRUE(isPairingCode("000000"));
    EXPECT_TRUE(isPairingCode("987654"));
    // " 12345" and "12 456" have the right length and fail on the blank alone. The last entry is
    // six Arabic-Indic digits, which are digits to a reader but take two bytes each in UTF-8 and
    // are not the decimal digits 0 to 9.
    for (const char* bad : {"", "12345", "1234567", "12345a", " 12345", "12 456", "١٢٣٤٥٦"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isPairingCode(bad));
    }
}

}  // namespace
}  // namespace pelmora
