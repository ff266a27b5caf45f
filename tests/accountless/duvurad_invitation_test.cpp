/*
 * Builds one good invitation text from a formatted link address, a pin and an id, and checks how
 * it is parsed. The accepted cases change only its outer form, while each refused case spoils the
 * good text and must end in the one shared message. The last test feeds the same pin and id, with
 * a node key and a nonce, to the verification code and compares the codes of changed inputs.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/accountless/duvurad_invitation.h"
#include "core/accountless/link_facility.h"
#include "core/base/url_path.h"

namespace pelmora {
namespace {

// The parser wants exactly 64 lower-case hex digits here and 32 in `id`. The refused cases cut
// these strings or put a capital into them.
const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string id = "00112233445566778899aabbccddeeff";

// The defaults give an address an invitation may carry: a region other than 0, no relays and a
// preshared key that is not all zeros. The fixed key bytes make two calls return the same text, so
// a test can compare a parsed address with a fresh `address()`.
std::string address(int region = 1, std::vector<relayRegion> relays = {}, std::uint8_t psk = 3) {
    linkAddress a;
    a.peerKey.fill(1);
    a.discoKey.fill(2);
    a.presharedKey.fill(psk);
    a.region = region;
    a.relays = std::move(relays);
    return formatLinkAddress(a);
}

// The address is escaped because its text holds characters such as ';' and '='. The pin and the id
// are put in as given, so a case can pass malformed ones.
std::string invitation(const std::string& addr = address(), const std::string& p = pin, const std::string& i = id) {
    return "pelmora://duvurad?v=1&addr=" + escapeQueryComponent(addr) + "&pin=" + p + "&id=" + i;
}

TEST(DuvuradInvitation, AcceptsValidInvitations) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"plain", invitation()},
        {"surrounded by white space", " \t\n" + invitation() + "\r\n "},
        {"scheme in capitals", "PELMORA" + invitation().substr(7)},
        {"keys reordered", "pelmora://duvurad?id=" + id + "&pin=" + pin + "&addr=" + escapeQueryComponent(address()) + "&v=1"},
    };
    // Whatever the outer form, the parts must come out the same, with the address unescaped again.
    for (const auto& c : cases) {
        auto parsed = parseDuvuradInvitation(c.text);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->address, address()) << c.what;
        EXPECT_EQ(parsed->pin, pin) << c.what;
        EXPECT_EQ(parsed->id, id) << c.what;
    }
}

TEST(DuvuradInvitation, RefusesEveryBrokenRule) {
    // The refused texts start from this accepted one, so the refusal comes from the change and not
    // from the rest.
    const std::string good = invitation();
    std::string upperPin = pin;
    upperPin[3] = 'A';
    std::string upperId = id;
    // The last digit is 'f' already, so only its case changes here and the value stays the same.
    upperId[31] = 'F';
    // Padding with blanks makes a valid invitation longer than the limit before trimming.
    const std::string padded = good + std::string(maxDuvuradInvitationBytes + 1 - good.size(), ' ');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"2401 bytes before trimming", padded},
        {"id of 30 digits", invitation(address(), pin, id.substr(0, 30))},
        {"id with an upper-case digit", invitation(address(), pin, upperId)},
        {"pin with an upper-case digit", invitation(address(), upperPin)},
        {"pin of 63 digits", invitation(address(), pin.substr(0, 63))},
        {"a fifth key", good + "&x=1"},
        {"v twice", good + "&v=1"},
        {"v of 2", "pelmora://duvurad?v=2" + good.substr(std::string("pelmora://duvurad?v=1").size())},
        {"another host", "pelmora://lan?" + good.substr(std::string("pelmora://duvurad?").size())},
        {"another scheme", "pelmorb" + good.substr(7)},
        {"a path", "pelmora://duvurad/x?" + good.substr(std::string("pelmora://duvurad?").size())},
        {"user information", "pelmora://u@duvurad?" + good.substr(std::string("pelmora://duvurad?").size())},
        {"a port", "pelmora://duvurad:1?" + good.substr(std::string("pelmora://duvurad?").size())},
        {"a fragment", good + "#f"},
        {"a broken escape", good + "%G1"},
        {"an unescaped plus in the address", "pelmora://duvurad?v=1&addr=" + address() + "&pin=" + pin + "&id=" + id},
        {"preshared key all zeros", invitation(address(1, {}, 0))},
        {"region 0", invitation(address(0))},
        {"a relay list", invitation(address(1, {{1, "ams"}}))},
        {"an address that does not parse", invitation("pelmora-link:v=1")},
    };
    // The result is asserted to be a failure before `error()` is read, which has a meaning only
    // then.
    for (const auto& c : cases) {
        auto parsed = parseDuvuradInvitation(c.text);
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error().message(), invalidDuvuradInvitation) << c.what;
    }
    // At the limit exactly, the padded invitation still counts.
    EXPECT_TRUE(parseDuvuradInvitation(padded.substr(0, maxDuvuradInvitationBytes)));
}

TEST(DuvuradVerification, HasItsFormAndDependsOnEveryInput) {
    ASSERT_EQ(duvuradVerificationLabel.size(), 25u);
    EXPECT_EQ(duvuradVerificationLabel.back(), '\n');
    // Three groups of four digits and two dashes make 14 characters, the length the pairing test
    // expects of "verification".
    const std::regex form("^[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$");
    const std::string key = "nodekey:" + std::string(64, 'a');
    const std::string base = duvuradVerification(id, pin, key, "n1");
    EXPECT_TRUE(std::regex_match(base, form)) << base;
    EXPECT_EQ(duvuradVerification(id, pin, key, "n1"), base);
    // A set keeps equal codes once. If one input were ignored, its changed code would fall
    // together with `base` and the count would stay below 6: the base and five variants.
    std::set<std::string> codes{base};
    codes.insert(duvuradVerification(id.substr(1) + "0", pin, key, "n1"));
    codes.insert(duvuradVerification(id, pin.substr(1) + "0", key, "n1"));
    codes.insert(duvuradVerification(id, pin, key + "b", "n1"));
    codes.insert(duvuradVerification(id, pin, key, "n2"));
    // The line feeds keep the parts apart: moving a character across a border changes it.
    codes.insert(duvuradVerification(id + pin.substr(0, 1), pin.substr(1), key, "n1"));
    for (const auto& c : codes) EXPECT_TRUE(std::regex_match(c, form)) << c;
    EXPECT_EQ(codes.size(), 6u);
}

}  // namespace
}  // namespace pelmora
