/*
 * Checks the text form of a link address and the two rules on who may send which address. A sample
 * address is formatted and parsed back, then its members are replaced, dropped or repeated one at
 * a time to see the parser refuse them. The last test leaves the form intact and varies the
 * values, since an address that parses may still be unfit for an invitation or a connection.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/accountless/link_facility.h"
#include "core/base/base64.h"

namespace pelmora {
namespace {

// Filling with a different byte per key makes the keys distinct, so members swapped in formatting
// or parsing would be noticed.
linkKey filled(std::uint8_t b) {
    linkKey k{};
    k.fill(b);
    return k;
}

// No relays but a home region: the shape an invitation accepts and a connection refuses.
linkAddress sample() {
    return {.peerKey = filled(1), .discoKey = filled(2), .presharedKey = filled(3), .relays = {}, .region = 7};
}

// The text of `sample()` with one member replaced (or dropped when `value` is null).
std::string withMember(std::string_view name, const char* value) {
    const std::string k1 = base64Encode(filled(1)), k2 = base64Encode(filled(2)), k3 = base64Encode(filled(3));
    const std::pair<std::string, std::string> members[] = {
        {"v", "1"}, {"peer", k1}, {"disco", k2}, {"psk", k3}, {"region", "7"}, {"relays", ""}};
    // The text is built by hand and not by `formatLinkAddress`, which could not leave a member out
    // or write a value such as "01".
    std::string out(linkAddressPrefix);
    bool first = true;
    for (const auto& [n, v] : members) {
        std::string text = v;
        if (n == name) {
            if (!value) continue;
            text = value;
        }
        // The separator is tied to the first member written, not the first in the list. Dropping
        // "v" thus leaves no leading ';' that would be refused for another reason.
        if (!first) out += ';';
        first = false;
        out += n + "=" + text;
    }
    return out;
}

TEST(LinkAddress, FormatsAndParsesBack) {
    auto relayed = sample();
    // 1 and 65535 are the ends of the range of relay ids. Region 0 goes along with relays, so the
    // parser must let it pass.
    relayed.relays = {{1, "ams"}, {65535, "fra-2"}};
    relayed.region = 0;
    for (const auto& address : {sample(), relayed}) {
        const std::string text = formatLinkAddress(address);
        ASSERT_TRUE(text.starts_with(linkAddressPrefix)) << text;
        auto parsed = parseLinkAddress(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, address);
    }
    // The members may come in any order.
    const std::string k = base64Encode(filled(9));
    std::string text(linkAddressPrefix);
    for (const std::string& member :
         {std::string("relays=2:x"), std::string("region=3"), "psk=" + k, "disco=" + k, "peer=" + k, std::string("v=1")})
        text += member + ";";
    // The loop ends with a ';', which the parser refuses, so it is taken off.
    text.pop_back();
    auto reordered = parseLinkAddress(text);
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->region, 3);
    EXPECT_EQ(reordered->relays, (std::vector<relayRegion>{{2, "x"}}));
}

TEST(LinkAddress, RefusesEveryBrokenForm) {
    // Keys of 31, 32 and 33 bytes all become 44 characters of base64. The length of the text
    // cannot tell them apart, so the parser has to check the decoded length.
    const std::string shortKey = base64Encode(std::string(31, 'k'));
    const std::string longKey = base64Encode(std::string(33, 'k'));
    const std::string good = formatLinkAddress(sample());
    // Two rows look harmless but must fail: a member repeated with the same value, and numbers
    // with a sign or a leading zero, so a value has one spelling only.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another prefix", "pelmora-lnk:" + good.substr(linkAddressPrefix.size())},
        {"no prefix", good.substr(linkAddressPrefix.size())},
        {"version 2", withMember("v", "2")},
        {"version 01", withMember("v", "01")},
        {"no version", withMember("v", nullptr)},
        {"no peer", withMember("peer", nullptr)},
        {"no relays member", withMember("relays", nullptr)},
        {"repeated member", good + ";region=7"},
        {"unknown member", good + ";extra=1"},
        {"member without value sign", good + ";flag"},
        {"trailing separator", good + ";"},
        {"bad base64", withMember("peer", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ*=")},
        {"unpadded base64", withMember("disco", "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI")},
        {"31-byte key", withMember("psk", shortKey.c_str())},
        {"33-byte key", withMember("psk", longKey.c_str())},
        {"region with sign", withMember("region", "+7")},
        {"region with leading zero", withMember("region", "07")},
        {"region too large", withMember("region", "65536")},
        {"region not a number", withMember("region", "seven")},
        {"relay without name", withMember("relays", "1:")},
        {"relay without id", withMember("relays", ":ams")},
        {"relay id 0", withMember("relays", "0:ams")},
        {"relay name upper case", withMember("relays", "1:AMS")},
        {"relay name too long", withMember("relays", ("1:" + std::string(33, 'a')).c_str())},
        {"empty relay in list", withMember("relays", "1:ams,,2:fra")},
        {"too long", good + std::string(maxLinkAddressBytes, ' ')},
    };
    // One message serves for all the broken forms, so a caller cannot learn from it which rule
    // failed.
    for (const auto& c : cases) {
        auto parsed = parseLinkAddress(c.text);
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().message(), invalidLinkAddressMessage) << c.what;
    }
}

TEST(LinkAddress, LimitIsOnTheWholeText) {
    auto address = sample();
    // Relays of 40 bytes each ("10000:" and a 32-byte name, then a comma).
    while (formatLinkAddress(address).size() <= maxLinkAddressBytes) address.relays.push_back({10000, std::string(32, 'r')});
    address.relays.pop_back();
    EXPECT_TRUE(parseLinkAddress(formatLinkAddress(address)));
    // The relay put back is the same as those accepted before it, so only the length can be the
    // reason for the refusal.
    address.relays.push_back({10000, std::string(32, 'r')});
    EXPECT_FALSE(parseLinkAddress(formatLinkAddress(address)));
}

// An invitation needs a region, no relays and three keys that are not zero. A connection needs
// relays and a preshared key that is not zero, but its region may be 0 and its peer key all zeros.
TEST(LinkAddress, AcceptanceTests) {
    // Each call edits a fresh sample, so no change carries over from one row to the next.
    auto zeroed = [](auto edit) {
        auto a = sample();
        edit(a);
        return formatLinkAddress(a);
    };
    const struct {
        const char* what;
        std::string text;
        bool invitation;
        bool connection;
    } cases[] = {
        {"home region, no relays", formatLinkAddress(sample()), true, false},
        {"with relays", zeroed([](linkAddress& a) { a.relays = {{1, "ams"}}; }), false, true},
        {"relays and region 0", zeroed([](linkAddress& a) { a.relays = {{1, "ams"}}; a.region = 0; }), false, true},
        {"region 0, no relays", zeroed([](linkAddress& a) { a.region = 0; }), false, false},
        {"zero peer key", zeroed([](linkAddress& a) { a.peerKey = {}; }), false, false},
        {"zero disco key", zeroed([](linkAddress& a) { a.discoKey = {}; }), false, false},
        {"zero preshared key", zeroed([](linkAddress& a) { a.presharedKey = {}; }), false, false},
        {"zero peer key with relays", zeroed([](linkAddress& a) { a.peerKey = {}; a.relays = {{2, "x"}}; }), false, true},
        {"zero preshared key with relays",
         zeroed([](linkAddress& a) { a.presharedKey = {}; a.relays = {{2, "x"}}; }), false, false},
        {"not an address", "pelmora-link:v=1", false, false},
    };
    // Both rules are asked about each text, as no row may satisfy the two at once and some satisfy
    // neither, such as region 0 without relays.
    for (const auto& c : cases) {
        EXPECT_EQ(invitationAddressAccepted(c.text), c.invitation) << c.what;
        EXPECT_EQ(connectionAddressAccepted(c.text), c.connection) << c.what;
    }
}

}  // namespace
}  // namespace pelmora
