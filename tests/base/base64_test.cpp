/*
 * Checks base64 conversion in both directions. Known pairs go through both encode overloads and
 * the decoder, growing byte strings go out and back, and malformed texts must come back as errors.
 * The decoder returns either bytes or an error, so the tests assert which one they have before
 * they read it.
 */
#include "core/base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pelmora {
namespace {

std::string asText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(base64, matchesTheRfc4648Vectors) {
    struct testCase {
        std::string_view plain, encoded;
    };
    // Inputs holding a zero byte need the explicit length, since a view built from a bare literal
    // stops at the first zero.
    const testCase cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // Bytes that need the last two characters of the alphabet and the high bit.
        {std::string_view("\xfb\xff\xbf", 3), "+/+/"},
        {std::string_view("\x00\x00\x00", 3), "AAAA"},
        {std::string_view("\xff\xff\xff\xff", 4), "/////w=="},
        {std::string_view("\x00", 1), "AA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoded));
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(base64Encode(std::span<const std::uint8_t>(bytes)), c.encoded);
        auto decoded = base64Decode(c.encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(asText(*decoded), c.plain);
    }
}

TEST(base64, roundTripsEveryByteAndLength) {
    std::vector<std::uint8_t> bytes;
    // Pass n checks a string of n bytes, the empty one first, because the next byte is added only
    // after the comparison. The last length checked is 299.
    for (int n = 0; n < 300; ++n) {
        SCOPED_TRACE(n);
        auto decoded = base64Decode(base64Encode(bytes));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
        // 7 shares no factor with 256, so 256 passes in a row give every byte value once: n = 37
        // gives 262, stored as 6.
        bytes.push_back(static_cast<std::uint8_t>(n * 7 + 3));
    }
}

TEST(base64, refusesAnythingButStrictText) {
    // In "Zh==" the h stands for 33, binary 100001. Its top two bits finish the byte and the low
    // four, 0001, should have been zero.
    const std::string_view cases[] = {
        "Zg",        // padding left out
        "Zg=",       // padding cut short
        "Zm9",       // a quantum cut short
        "Z",
        "Zg===",
        "====",
        "Z===",
        "=Zg=",
        "Zg==Zg==",  // padding before the end
        "Zm=v",
        "Zm9v\n",
        "Zm9v Zm9v",
        " Zm9v",
        "Zm9\rv",
        "Zm9-",      // the URL alphabet is not ours
        "Zm9_",
        "Zm9*",
        "Zm9\x80",
        std::string_view("Zm9\0", 4),
        "Zh==",      // low bits under the padding are not zero
        "Zm9=",
        "Zm8=Zm8=",
    };
    for (auto text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        auto decoded = base64Decode(text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_TRUE(decoded.error().message().starts_with("invalid base64 text"));
    }
}

}  // namespace
}  // namespace pelmora
