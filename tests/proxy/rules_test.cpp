// The pure rules of the devices subsystem: which addresses are phones and where they
// are reached, pins of certificates, the pin file's form, and the proxy's front and
// header rules.

#include <gtest/gtest.h>


#include <memory>

#include "core/devices/pins.h"
#include "core/proxy/proxy_rules.h"
#include "core/devices/targets.h"
#include "tests/support/certificates.h"
#include "tests/support/child_process.h"
#include "tools/phone-sim/sim_identity.h"

namespace pelmora {
namespace {

namespace http = boost::beast::http;
using testing::derOfPem;

TEST(phoneTarget, buildsHttpsTargetsOnlyForPhoneEndpoints) {
    struct testCase {
        const char* address;
        const char* target;  // empty: refused
    } cases[] = {
        {"100.101.102.103", "https://100.101.102.103:47820"},
        {"fd58:2f32:835b:4ff2::7", "https://[fd58:2f32:835b:4ff2::7]:47820"},
        {"FD58:2F32:835B:4FF2:0:0:0:7", "https://[fd58:2f32:835b:4ff2::7]:47820"},
        {"192.168.1.20", "https://192.168.1.20:47820"},
        {"10.0.0.5", "https://10.0.0.5:47820"},
        {"172.16.9.1", "https://172.16.9.1:47820"},
        {"fd7a:115c:a1e0::1", "https://[fd7a:115c:a1e0::1]:47820"},
        {"8.8.8.8", ""},
        {"172.32.0.1", ""},
        {"100.115.92.1", ""},
        {"127.0.0.1", ""},
        {"fd58:2f32:835b:4ff3::7", ""},
        {"fe80::1%eth0", ""},
        {"fd58:2f32:835b:4ff2::7%eth0", ""},
        {"not an address", ""},
        {" 100.101.102.103", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto target = phoneTarget(c.address);
        if (std::string(c.target).empty()) {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error().message(), "invalid device address");
        } else {
            ASSERT_TRUE(target) << target.error().message();
            // text() gives the canonical form: the upper-case address with its zeros written out
            // becomes fd58:2f32:835b:4ff2::7, in brackets, since its colons would otherwise run
            // into the port.
            EXPECT_EQ(target->text(), c.target);
        }
    }
}

TEST(phoneTarget, classifiesAddressKinds) {
    struct testCase {
        const char* address;
        bool lan;
        bool accountless;
    } cases[] = {
        {"192.168.0.1", true, false},     {"10.255.255.255", true, false}, {"172.31.255.255", true, false},
        {"::ffff:192.168.0.1", false, false}, {"100.101.102.103", false, false},
        {"fd58:2f32:835b:4ff2::1", false, true}, {"fd58:2f32:835b:4ff2:ffff:ffff:ffff:ffff", false, true},
        {"fd58:2f32:835b:4ff1::1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto ip = ipAddr::parse(c.address);
        ASSERT_TRUE(ip);
        EXPECT_EQ(isLanAddress(*ip), c.lan);
        EXPECT_EQ(isAccountlessAddress(*ip), c.accountless);
    }
}

TEST(pins, pinIsTheDigestOfTheFirstCertificatesPublicKey) {
    testing::tempDir dir;
    auto first = phonesim::loadOrMakeIdentity(dir.file("a"), false);
    auto second = phonesim::loadOrMakeIdentity(dir.file("b"), false);
    ASSERT_TRUE(first && second);
    const std::vector<derCertificate> chain{derOfPem(first->certPem), derOfPem(second->certPem)};

    auto pin = pinOfCertificates(chain);
    ASSERT_TRUE(pin) << pin.error().message();
    EXPECT_EQ(*pin, first->pin);
    EXPECT_TRUE(isPin(*pin));

    EXPECT_TRUE(verifyPhoneKey(first->pin, chain));
    // The second pin belongs to a certificate that is in the chain, but not first, so it must not
    // pass. Certificates are public, and one further down the chain does not show that the phone
    // holds its key.
    auto other = verifyPhoneKey(second->pin, chain);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "phone identity changed");
    // The kind lets callers tell a changed key from other failures without comparing message
    // texts.
    EXPECT_TRUE(other.error().is(errorKind::pinMismatch));
}

TEST(pins, refusesMissingAndMalformedCertificates) {
    auto none = pinOfCertificates({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no certificate");
    auto noneToVerify = verifyPhoneKey(std::string(64, 'a'), {});
    ASSERT_FALSE(noneToVerify);
    EXPECT_EQ(noneToVerify.error().message(), "no certificate");

    const std::vector<derCertificate> garbage{{0x30, 0x03, 0x01, 0x02, 0x03}};
    auto malformed = pinOfCertificates(garbage);
    ASSERT_FALSE(malformed);
    // The wording for a malformed certificate is left open. It must merely be present and not
    // claim that there was no certificate.
    EXPECT_NE(malformed.error().message(), "no certificate");
    EXPECT_FALSE(malformed.error().message().empty());
}

TEST(pins, pinFileKeepsCanonicalEntriesAndLowerCasesPins) {
    const std::string pinA(64, 'a');
    const std::string pinB = std::string(63, 'b') + "c";
    struct testCase {
        const char* name;
        std::string content;
        std::map<std::string, std::string> expected;
        bool whole;  // every entry of the content kept
    } cases[] = {
        {"plain", "{\"100.101.102.103\":\"" + pinA + "\"}", {{"100.101.102.103", pinA}}, true},
        {"upper-case pin", "{\"192.168.1.20\":\"" + std::string(64, 'A') + "\"}", {{"192.168.1.20", pinA}}, true},
        {"no entries", "{}", {}, true},
        {"non-canonical address dropped", "{\"FD58:2F32:835B:4FF2::7\":\"" + pinA + "\",\"10.0.0.1\":\"" + pinB + "\"}",
         {{"10.0.0.1", pinB}}, false},
        {"short pin dropped", "{\"10.0.0.1\":\"" + pinA.substr(1) + "\",\"10.0.0.2\":\"" + pinA + "\"}",
         {{"10.0.0.2", pinA}}, false},
        {"not an object", "[1,2]", {}, false},
        {"not JSON", "{\"10.0.0.1\":", {}, false},
        {"value of another type", "{\"10.0.0.1\":5,\"10.0.0.2\":\"" + pinA + "\"}", {}, false},
        {"empty", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = decodePinFile(c.content);
        EXPECT_EQ(file.pins, c.expected);
        EXPECT_EQ(file.whole, c.whole);
    }
    // The keys are written in text order, so a table has one written form, and decoding that gives
    // the same table back.
    const std::map<std::string, std::string> table{{"192.168.1.20", pinB}, {"100.101.102.103", pinA}};
    EXPECT_EQ(encodePinFile(table), "{\"100.101.102.103\":\"" + pinA + "\",\"192.168.1.20\":\"" + pinB + "\"}");
    EXPECT_EQ(decodePinFile(encodePinFile(table)).pins, table);
}

TEST(proxyRules, hostMustBeTheProxysOwnLoopbackAddress) {
    struct testCase {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:51234", true},   {"  127.0.0.1:51234  ", true}, {"127.0.0.1:51235", false},
        {"localhost:51234", false},  {"127.0.0.1", false},          {"[::1]:51234", false},
        {"127.0.0.1:51234.", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(proxyHostAllowed(c.host, 51234), c.allowed);
    }
}

TEST(proxyRules, originRulesDependOnTheMethod) {
    const std::string own = "http://127.0.0.1:51234";
    const std::string shell = "http://127.0.0.1:47829";
    // Browsers leave Origin out of many plain GETs, so an empty one passes for GET and HEAD. They
    // send it with a POST, so there its absence is refused. The shell's origin may read but not
    // change anything: it passes for GET and HEAD and fails for POST. The scheme is compared
    // without regard to case.
    struct testCase {
        const char* method;
        const char* origin;
        bool allowed;
    } cases[] = {
        {"GET", "", true},
        {"HEAD", "", true},
        {"GET", "http://127.0.0.1:51234", true},
        {"GET", "HTTP://127.0.0.1:51234", true},
        {"GET", "http://127.0.0.1:47829", true},
        {"HEAD", "http://127.0.0.1:47829", true},
        {"GET", "http://evil.example", false},
        {"GET", "null", false},
        {"POST", "", false},
        {"POST", "http://127.0.0.1:51234", true},
        {"POST", "http://127.0.0.1:47829", false},
        {"PUT", "http://127.0.0.1:51234", true},
        {"DELETE", "http://evil.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.origin);
        EXPECT_EQ(allowedProxyOrigin(c.method, c.origin, own, shell), c.allowed);
    }
    // An empty shell argument means that there is no shell to allow, and then its usual address is
    // refused like a foreign one.
    EXPECT_FALSE(allowedProxyOrigin("GET", shell, own, ""));
}

TEST(proxyRules, cookieIsFoundByExactNameAndComparedWhole) {
    struct testCase {
        const char* header;
        // No value is expected where the name is just part of a longer one, as in pm_proxy_10 and
        // xpm_proxy_1, or has no "=" after it. Quotes around a value are taken off.
        std::optional<std::string> value;
    } cases[] = {
        {"pm_proxy_1=abc", "abc"},
        {"a=1; pm_proxy_1=abc; b=2", "abc"},
        {"pm_proxy_1=\"abc\"", "abc"},
        {"pm_proxy_10=abc", std::nullopt},
        {"xpm_proxy_1=abc", std::nullopt},
        {"pm_proxy_1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto value = cookieValue(c.header, "pm_proxy_1");
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (value) {
            EXPECT_EQ(*value, *c.value);
        }
    }
    // insert keeps both Cookie headers. The proxy's cookie is in the second, so a search that
    // stopped at the first header would miss it.
    http::fields fields;
    fields.insert(http::field::cookie, "other=1");
    fields.insert(http::field::cookie, "pm_proxy_1=secret");
    EXPECT_TRUE(hasProxyCookie(fields, "pm_proxy_1", "secret"));
    // One letter in another case, then a value one character short: neither a loose comparison nor
    // a matching beginning may pass.
    EXPECT_FALSE(hasProxyCookie(fields, "pm_proxy_1", "secreT"));
    EXPECT_FALSE(hasProxyCookie(fields, "pm_proxy_1", "secre"));
    EXPECT_EQ(proxyCookie("pm_proxy_1", "s"), "pm_proxy_1=s; Path=/; HttpOnly; SameSite=Strict");
}

TEST(proxyRules, frameAncestorsNameTheShellAndNothingElseChanges) {
    const std::string shell = "http://127.0.0.1:47829";
    // In the fourth row both occurrences are replaced, whatever their case. An absent directive is
    // appended, because a policy without frame-ancestors lets other pages frame the response. The
    // empty policy stays empty here; secureResponseHeaders is what supplies one to a response that
    // has none.
    struct testCase {
        const char* policy;
        const char* expected;
    } cases[] = {
        {"default-src 'self'; frame-ancestors 'none'", "default-src 'self'; frame-ancestors http://127.0.0.1:47829"},
        {"frame-ancestors 'none'; script-src 'self'", "frame-ancestors http://127.0.0.1:47829; script-src 'self'"},
        {"script-src 'self'", "script-src 'self'; frame-ancestors http://127.0.0.1:47829"},
        {"FRAME-ANCESTORS *; img-src *; frame-ancestors 'self'",
         "frame-ancestors http://127.0.0.1:47829; img-src *; frame-ancestors http://127.0.0.1:47829"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(rewriteFrameAncestors(c.policy, shell), c.expected);
    }
    // Without a shell there is nothing to put in place of 'none', so the phone's own refusal to be
    // framed must stand.
    EXPECT_EQ(rewriteFrameAncestors("frame-ancestors 'none'", ""), "frame-ancestors 'none'");
}

TEST(proxyRules, responseHeadersAreSecuredForTheFrame) {
    http::fields fields;
    fields.insert("Content-Security-Policy", "frame-ancestors 'none'; script-src 'self'");
    // This adds a second header and leaves the first in place. Browsers enforce the policies
    // separately, so the shell must be named in both; rewriting or merging just the first would
    // leave the second without the directive.
    fields.insert("Content-Security-Policy", "img-src 'self'");
    fields.insert("X-Content-Type-Options", "something");
    secureResponseHeaders(fields, "http://127.0.0.1:47829");
    std::vector<std::string> policies;
    for (auto [it, end] = fields.equal_range("Content-Security-Policy"); it != end; ++it)
        policies.emplace_back(it->value());
    EXPECT_EQ(policies, (std::vector<std::string>{"frame-ancestors http://127.0.0.1:47829; script-src 'self'",
                                                  "img-src 'self'; frame-ancestors http://127.0.0.1:47829"}));
    EXPECT_EQ(fields["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(fields["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(fields["Permissions-Policy"],
              "clipboard-read=(), clipboard-write=(), camera=(), microphone=(), geolocation=()");

    // With no policy to rewrite, one is added that holds this directive alone. When there is no
    // shell either, no header is added.
    http::fields bare;
    secureResponseHeaders(bare, "http://127.0.0.1:47829");
    EXPECT_EQ(bare["Content-Security-Policy"], "frame-ancestors http://127.0.0.1:47829");
    http::fields noShell;
    secureResponseHeaders(noShell, "");
    EXPECT_EQ(noShell.count("Content-Security-Policy"), 0u);
}

TEST(proxyRules, requestsReachThePhoneWithItsOwnHostAndOriginOnly) {
    auto target = phoneTarget("fd58:2f32:835b:4ff2::7");
    ASSERT_TRUE(target);
    http::fields fields;
    fields.insert(http::field::host, "127.0.0.1:51234");
    fields.insert(http::field::origin, "http://127.0.0.1:51234");
    // Connection names X-Secret as a header meant for this hop, so X-Secret must go as well. The
    // list therefore has to be read before Connection itself is dropped.
    fields.insert(http::field::connection, "keep-alive, X-Secret");
    fields.insert("X-Secret", "1");
    fields.insert("X-Forwarded-For", "10.0.0.1");
    fields.insert("Forwarded", "for=10.0.0.1");
    fields.insert(http::field::keep_alive, "timeout=5");
    fields.insert(http::field::upgrade, "h2c");
    fields.insert("Accept", "text/html");
    // The empty third argument says that no upgrade is being forwarded, so Upgrade is removed.
    // Passing "h2c" on would invite the phone to switch protocols.
    rewriteRequestHeaders(fields, *target, "");
    EXPECT_EQ(fields[http::field::host], "[fd58:2f32:835b:4ff2::7]:47820");
    EXPECT_EQ(fields[http::field::origin], "https://[fd58:2f32:835b:4ff2::7]:47820");
    for (const char* gone : {"Connection", "X-Secret", "X-Forwarded-For", "Forwarded", "Keep-Alive", "Upgrade"}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(fields.count(gone), 0u);
    }
    EXPECT_EQ(fields["Accept"], "text/html");

    // Connection and Upgrade belong to one hop and would be dropped like those above. Naming
    // "websocket" as the third argument makes them reach the phone. No Origin came in, so none is
    // added.
    http::fields upgrade;
    upgrade.insert(http::field::connection, "Upgrade");
    upgrade.insert(http::field::upgrade, "websocket");
    rewriteRequestHeaders(upgrade, *target, "websocket");
    EXPECT_EQ(upgrade[http::field::connection], "Upgrade");
    EXPECT_EQ(upgrade[http::field::upgrade], "websocket");
    EXPECT_EQ(upgrade.count(http::field::origin), 0u);
}

}  // namespace
}  // namespace pelmora
