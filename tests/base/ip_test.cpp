/*
 * Checks IP addresses, prefixes and host:port text, mostly through tables of inputs with their
 * expected results. Addresses are parsed, written in canonical form and parsed again, then
 * compared, classified and ordered. Prefixes are tested on both sides of their boundaries, and
 * host:port pairs are split and joined back. Two rules run through all of it: an IPv4-mapped
 * address stays IPv6 until it is unmapped, and malformed text is refused rather than repaired.
 */
#include "core/base/ip.h"

#include "core/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelmora {
namespace {

TEST(ipAddr, parsesAndWritesCanonicalText) {
    struct testCase {
        std::string_view in;
        std::string_view canonical;
        bool is4;
    };
    const testCase cases[] = {
        {"0.0.0.0", "0.0.0.0", true},
        {"255.255.255.255", "255.255.255.255", true},
        {"100.64.0.1", "100.64.0.1", true},
        {"10.0.0.10", "10.0.0.10", true},
        {"::", "::", false},
        {"::1", "::1", false},
        {"1::", "1::", false},
        {"0:0:0:0:0:0:0:1", "::1", false},
        {"2001:DB8::1", "2001:db8::1", false},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
        {"fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", "fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", false},
        {"FD58:2F32:835B:4FF2:0:0:0:1", "fd58:2f32:835b:4ff2::1", false},
        // A single zero group stays written out.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", false},
        // The longest run wins; of equal runs the first.
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", false},
        {"0:0:1:0:0:0:0:2", "0:0:1::2", false},
        {"0:0:1:2:3:4:0:0", "::1:2:3:4:0:0", false},
        {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::", false},
        {"0:0:0:0:0:0:0:0", "::", false},
        {"::0:0:1", "::1", false},
        // Only the mapped form keeps its dotted tail.
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4", false},
        {"0:0:0:0:0:ffff:10.0.0.1", "::ffff:10.0.0.1", false},
        {"64:ff9b::1.2.3.4", "64:ff9b::102:304", false},
        {"::1.2.3.4", "::102:304", false},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
        {"fe80::1%eth0", "fe80::1%eth0", false},
        {"FE80::0001%Eth0", "fe80::1%Eth0", false},
        {"::ffff:1.2.3.4%x", "::ffff:1.2.3.4%x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        auto ip = ipAddr::parse(c.in);
        // The message is evaluated only when the assertion fails, so error() is not called on a
        // successful parse. Stopping here also keeps the lines below from dereferencing a missing
        // address.
        ASSERT_TRUE(ip.has_value()) << ip.error().message();
        EXPECT_EQ(ip->text(), c.canonical);
        EXPECT_EQ(ip->is4(), c.is4);
        EXPECT_EQ(ip->is6(), !c.is4);
        EXPECT_EQ(canonicalIP(c.in), std::string(c.canonical));
        // The canonical text must parse back to the same address.
        auto again = ipAddr::parse(ip->text());
        ASSERT_TRUE(again.has_value());
        // Equality here covers the family and the zone as well as the bytes, so the written text
        // must lose none of them.
        EXPECT_EQ(*again, *ip);
    }
}

TEST(ipAddr, refusesEverySpellingButTheStrictOne) {
    const std::string_view cases[] = {
        "",
        "x",
        "1.2.3",
        "1.2.3.4.5",
        "01.2.3.4",
        "1.2.3.04",
        "1.2.3.00",
        "256.1.1.1",
        "1.2.3.1000",
        "1..3.4",
        ".1.2.3",
        "1.2.3.4.",
        "1.2.3.4 ",
        " 1.2.3.4",
        "+1.2.3.4",
        "1.2.3.-4",
        "0x1.2.3.4",
        "1.2.3.4%eth0",
        "1.2.3.4:80",
        ":",
        ":::",
        ":1",
        "1:",
        "1::2::3",
        "1:::2",
        "::1:",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "1:2:3:4::5:6:7:8",
        "12345::",
        "g::1",
        "::ffff:1.2.3",
        "::ffff:01.2.3.4",
        "::ffff:1.2.3.4:5",
        "::1.2.3.4::",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1:2:3:4:5:6::1.2.3.4",
        "1.2.3.4::",
        "fe80::1%",
        "%eth0",
        "[::1]",
        "[::1]:80",
        "::1 ",
    };
    for (auto text : cases) {
        SCOPED_TRACE(std::string(text));
        auto ip = ipAddr::parse(text);
        ASSERT_FALSE(ip.has_value()) << ip->text();
        // The error quotes the whole input, so a stray space at either end shows up in the
        // message.
        EXPECT_EQ(ip.error().message(), "invalid IP address: " + quotedText(text));
        EXPECT_FALSE(canonicalIP(text).has_value());
    }
}

TEST(ipAddr, keepsMappedAddressesIPv6UntilUnmapped) {
    auto mapped = ipAddr::parse("::ffff:10.1.2.3");
    ASSERT_TRUE(mapped.has_value());
    EXPECT_TRUE(mapped->is6());
    EXPECT_TRUE(mapped->is4in6());
    // The family is part of an address's identity: the same four octets in mapped and plain form
    // are not equal. Code that compares or looks up addresses must unmap first if both forms
    // should match.
    EXPECT_NE(*mapped, ipAddr::v4(10, 1, 2, 3));

    ipAddr plain = mapped->unmap();
    EXPECT_TRUE(plain.is4());
    EXPECT_FALSE(plain.is4in6());
    EXPECT_EQ(plain, ipAddr::v4(10, 1, 2, 3));
    EXPECT_EQ(plain.text(), "10.1.2.3");
    EXPECT_EQ(plain.as4(), (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
    // as4 gives the four octets from either form, so it cannot tell a mapped address from a plain
    // one.
    EXPECT_EQ(mapped->as4(), plain.as4());
    // An IPv4 address's 16-byte form is the mapped one, but from16 keeps it IPv6.
    EXPECT_EQ(plain.as16(), mapped->as16());
    EXPECT_EQ(ipAddr::from16(plain.as16()), *mapped);

    auto other = ipAddr::parse("2001:db8::1");
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->is4in6());
    // On an address that is not mapped, unmap returns it unchanged, so callers need not check
    // is4in6 first.
    EXPECT_EQ(other->unmap(), *other);
    // A plain IPv4 address is not 4in6 even though its as16 bytes equal the mapped form, so the
    // answer cannot come from those bytes alone.
    EXPECT_FALSE(ipAddr::v4(1, 2, 3, 4).is4in6());
}

TEST(ipAddr, handlesZones) {
    auto zoned = ipAddr::parse("fe80::1%eth0");
    ASSERT_TRUE(zoned.has_value());
    EXPECT_EQ(zoned->zone(), "eth0");
    // withZone returns a new address and leaves the original alone, which the comparisons with
    // zoned below depend on. An empty zone removes the old one.
    ipAddr bare = zoned->withZone("");
    EXPECT_EQ(bare.zone(), "");
    EXPECT_EQ(bare.text(), "fe80::1");
    EXPECT_NE(bare, *zoned);
    EXPECT_EQ(bare.withZone("eth0"), *zoned);
    // The 16 bytes do not include the zone, so two unequal addresses can share them. Passing an
    // address through as16 and from16 loses its zone.
    EXPECT_EQ(bare.as16(), zoned->as16());

    // An IPv4 address takes no zone: the request is ignored without an error and the text stays
    // plain.
    ipAddr v4 = ipAddr::v4(1, 2, 3, 4).withZone("eth0");
    EXPECT_EQ(v4.zone(), "");
    EXPECT_EQ(v4.text(), "1.2.3.4");

    auto mappedZoned = ipAddr::parse("::ffff:1.2.3.4%eth0");
    ASSERT_TRUE(mappedZoned.has_value());
    // Unmapping yields an IPv4 address, so the zone is dropped with the mapping.
    EXPECT_EQ(mappedZoned->unmap().zone(), "");
}

TEST(ipAddr, classifiesAddresses) {
    struct testCase {
        std::string_view in;
        bool loopback, priv, multicast, linkLocal, unspecified;
    };
    const testCase cases[] = {
        {"127.0.0.1", true, false, false, false, false},
        {"127.255.255.254", true, false, false, false, false},
        {"128.0.0.1", false, false, false, false, false},
        {"::1", true, false, false, false, false},
        {"::2", false, false, false, false, false},
        {"10.0.0.0", false, true, false, false, false},
        {"10.255.255.255", false, true, false, false, false},
        {"11.0.0.0", false, false, false, false, false},
        {"172.15.255.255", false, false, false, false, false},
        {"172.16.0.0", false, true, false, false, false},
        {"172.31.255.255", false, true, false, false, false},
        {"172.32.0.0", false, false, false, false, false},
        {"192.168.0.1", false, true, false, false, false},
        {"192.169.0.1", false, false, false, false, false},
        {"100.64.0.1", false, false, false, false, false},
        {"fc00::", false, true, false, false, false},
        {"fd58:2f32:835b:4ff2::1", false, true, false, false, false},
        {"fe00::", false, false, false, false, false},
        {"fbff:ffff::", false, false, false, false, false},
        {"224.0.0.251", false, false, true, false, false},
        {"239.255.255.255", false, false, true, false, false},
        {"240.0.0.0", false, false, false, false, false},
        {"ff02::fb", false, false, true, false, false},
        {"169.254.1.1", false, false, false, true, false},
        {"169.253.1.1", false, false, false, false, false},
        {"fe80::1%eth0", false, false, false, true, false},
        {"febf::1", false, false, false, true, false},
        {"fec0::1", false, false, false, false, false},
        {"0.0.0.0", false, false, false, false, true},
        {"::", false, false, false, false, true},
        // Mapped addresses are classified as the IPv4 address they carry.
        {"::ffff:127.0.0.1", true, false, false, false, false},
        {"::ffff:192.168.1.1", false, true, false, false, false},
        {"::ffff:224.0.0.1", false, false, true, false, false},
        {"::ffff:169.254.0.1", false, false, false, true, false},
        {"::ffff:0.0.0.0", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        auto ip = ipAddr::parse(c.in);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(ip->isLoopback(), c.loopback);
        EXPECT_EQ(ip->isPrivate(), c.priv);
        EXPECT_EQ(ip->isMulticast(), c.multicast);
        EXPECT_EQ(ip->isLinkLocalUnicast(), c.linkLocal);
        EXPECT_EQ(ip->isUnspecified(), c.unspecified);
    }
}

TEST(ipAddr, ordersIPv4BeforeIPv6ThenByBytes) {
    ipAddr invalid;
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(invalid.text(), "");
    EXPECT_LT(invalid, ipAddr::v4(0, 0, 0, 0));
    EXPECT_LT(ipAddr::v4(1, 2, 3, 4), ipAddr::v4(1, 2, 3, 5));
    EXPECT_LT(ipAddr::v4(9, 0, 0, 0), ipAddr::v4(10, 0, 0, 0));
    EXPECT_LT(ipAddr::v4(255, 255, 255, 255), *ipAddr::parse("::"));
    EXPECT_LT(*ipAddr::parse("::1"), *ipAddr::parse("::2"));
    // With equal bytes the zone decides, and an address without a zone comes first.
    EXPECT_LT(*ipAddr::parse("fe80::1"), *ipAddr::parse("fe80::1%a"));
}

TEST(ipPrefix, containsAtTheBoundaries) {
    struct testCase {
        std::string_view prefix, addr;
        bool contained;
    };
    const testCase cases[] = {
        {"100.64.0.0/10", "100.64.0.0", true},
        {"100.64.0.0/10", "100.100.1.2", true},
        {"100.64.0.0/10", "100.127.255.255", true},
        {"100.64.0.0/10", "100.63.255.255", false},
        {"100.64.0.0/10", "100.128.0.0", false},
        {"100.64.0.0/10", "::ffff:100.64.0.1", false},
        {"100.64.0.0/10", "fd7a:115c:a1e0::1", false},
        {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::1", true},
        {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true},
        {"fd7a:115c:a1e0::/48", "fd7a:115c:a1df:ffff:ffff:ffff:ffff:ffff", false},
        {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e1::", false},
        {"fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::1%eth0", false},
        {"fd7a:115c:a1e0::/48", "100.64.0.1", false},
        {"fd58:2f32:835b:4ff2::/64", "fd58:2f32:835b:4ff2:1:2:3:4", true},
        {"fd58:2f32:835b:4ff2::/64", "fd58:2f32:835b:4ff3::", false},
        {"192.168.1.77/24", "192.168.1.1", true},
        {"192.168.1.77/24", "192.168.2.1", false},
        {"10.1.2.3/32", "10.1.2.3", true},
        {"10.1.2.3/32", "10.1.2.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"::/0", "::ffff:1.2.3.4", true},
        {"::/0", "1.2.3.4", false},
        {"::ffff:0.0.0.0/96", "::ffff:1.2.3.4", true},
        {"::1/128", "::1", true},
        {"::1/128", "::", false},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.addr));
        auto p = ipPrefix::parse(c.prefix);
        ASSERT_TRUE(p.has_value()) << p.error().message();
        auto ip = ipAddr::parse(c.addr);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(p->contains(*ip), c.contained);
        EXPECT_EQ(p->masked().contains(*ip), c.contained);
    }
    // A /0 compares no bits, yet an invalid address is still not contained, because it belongs to
    // neither family.
    EXPECT_FALSE(ipPrefix::parse("0.0.0.0/0")->contains(ipAddr()));
}

TEST(ipPrefix, parsesMasksAndWrites) {
    struct testCase {
        std::string_view in, text, masked;
        int bits;
    };
    // Parsing keeps the host bits and only masked() clears them. In fd7a:115c:a1ff:1::/44 the
    // first two groups use 32 bits and 12 are left for the third, so a1ff becomes a1f0. A mapped
    // prefix counts over all 128 bits, so /120 clears just the last octet of 1.2.3.4.
    const testCase cases[] = {
        {"100.64.0.0/10", "100.64.0.0/10", "100.64.0.0/10", 10},
        {"192.168.1.77/24", "192.168.1.77/24", "192.168.1.0/24", 24},
        {"100.127.255.255/10", "100.127.255.255/10", "100.64.0.0/10", 10},
        {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0", 0},
        {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", 32},
        {"FD7A:115C:A1E0:0:0:0:0:0/48", "fd7a:115c:a1e0::/48", "fd7a:115c:a1e0::/48", 48},
        {"fd7a:115c:a1ff:1::/44", "fd7a:115c:a1ff:1::/44", "fd7a:115c:a1f0::/44", 44},
        {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", 120},
        {"::1/128", "::1/128", "::1/128", 128},
        {"ffff::1/0", "ffff::1/0", "::/0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        auto p = ipPrefix::parse(c.in);
        ASSERT_TRUE(p.has_value()) << p.error().message();
        EXPECT_EQ(p->bits, c.bits);
        EXPECT_EQ(p->text(), c.text);
        EXPECT_EQ(p->masked().text(), c.masked);
    }

    // The length must be plain decimal without sign, space or leading zero, and at most 32 for
    // IPv4 or 128 for IPv6; 33 and 129 are the first values past it. A zone is refused in a prefix
    // although an address may have one.
    const std::string_view bad[] = {
        "", "1.2.3.4", "1.2.3.4/", "/8", "1.2.3.4/33", "1.2.3.4/08", "1.2.3.4/-1", "1.2.3.4/+8",
        "1.2.3.4/8/8", "1.2.3.4/ 8", "::/129", "::/1000", "fe80::%eth0/64", "01.2.3.4/8", "x/8",
    };
    for (auto text : bad) {
        SCOPED_TRACE(std::string(text));
        auto p = ipPrefix::parse(text);
        ASSERT_FALSE(p.has_value()) << p->text();
        EXPECT_EQ(p.error().message(), "invalid IP prefix: " + quotedText(text));
    }
}

TEST(hostPort, joinsAndSplits) {
    EXPECT_EQ(joinHostPort("1.2.3.4", 80), "1.2.3.4:80");
    EXPECT_EQ(joinHostPort("::1", 47820), "[::1]:47820");
    // A host that contains colons gets brackets, so the last colon always marks the port. The zone
    // stays inside them.
    EXPECT_EQ(joinHostPort("fe80::1%eth0", 0), "[fe80::1%eth0]:0");
    EXPECT_EQ(joinHostPort("example.org", 65535), "example.org:65535");

    struct testCase {
        std::string_view in, host;
        std::uint16_t port;
        bool rejoins = true;  // joinHostPort gives the text back
    };
    const testCase good[] = {
        {"1.2.3.4:80", "1.2.3.4", 80},
        {"[::1]:80", "::1", 80},
        {"[fe80::1%eth0]:47820", "fe80::1%eth0", 47820},
        {"localhost:0", "localhost", 0},
        {"h:65535", "h", 65535},
        {"h:0080", "h", 80, false},
        {":80", "", 80},
        {"[]:1", "", 1, false},
        {"[1.2.3.4]:5", "1.2.3.4", 5, false},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(std::string(c.in));
        auto r = splitHostPort(c.in);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->first, c.host);
        EXPECT_EQ(r->second, c.port);
        if (c.rejoins) {
            EXPECT_EQ(joinHostPort(r->first, r->second), c.in);
        }
    }

    // "::1:80" is refused because without brackets the port cannot be told from the last group.
    // 65536 is one past the 16-bit range, and 99999999999 does not fit in 32 bits either, so both
    // must fail rather than wrap to some other port.
    const std::string_view bad[] = {
        "",          "1.2.3.4",   "1.2.3.4:",  "[::1]",     "[::1]:",   "::1:80",
        "[::1:80",   "[::1]x:80", "[::1]80",   "h:65536",   "h:99999999999", "h:-1",
        "h:+80",     "h: 80",     "h:80 ",     "h:0x50",    "a]:80",    "[a[b]:80",
    };
    for (auto text : bad) {
        SCOPED_TRACE(std::string(text));
        auto r = splitHostPort(text);
        EXPECT_FALSE(r.has_value()) << r->first << " " << r->second;
    }
}

}  // namespace
}  // namespace pelmora
