/*
 * Table-driven checks of the text helpers, followed by checks of the random hex source and of the
 * run-once primitives. The text cases share no state: each feeds fixed bytes to one helper and
 * compares the whole result, with SCOPED_TRACE naming the failing row. The last test is the one
 * that uses threads, and it depends on timing only to make an early return likely to show.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/base/once.h"
#include "core/base/random.h"
#include "core/base/text.h"

#include <thread>
#include <vector>

namespace pelmora {
namespace {

// The tab row mixes two literal kinds on purpose: its input holds a real tab byte, while its
// raw-string output holds a backslash followed by the letter t.
TEST(text, quotedEscapesQuotesAndBackslashes) {
    struct {
        std::string in, out;
    } cases[] = {
        {R"(C:\Users\me)", R"("C:\\Users\\me")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"tab\there", R"("tab\there")"},
        {"", R"("")"},
        {"/plain/path", R"("/plain/path")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quotedText(c.in), c.out);
    }
}

TEST(text, trimAndFold) {
    EXPECT_EQ(trimSpace("  \t127.0.0.1:1 \r\n"), "127.0.0.1:1");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_TRUE(equalFoldAscii("HTTP://127.0.0.1:5", "http://127.0.0.1:5"));
    EXPECT_FALSE(equalFoldAscii("abc", "abcd"));
    EXPECT_TRUE(startsWithFold("Pelmora-Phone", "pelmora-"));
    // The text is one character shorter than the prefix (7 against 8), so this covers a prefix
    // that runs past the end of the text.
    EXPECT_FALSE(startsWithFold("pelmora", "pelmora-"));
    EXPECT_EQ(toLower("MiXeD-123"), "mixed-123");
}

TEST(text, utf8SequenceAtTakesOnlyShortestFormsOfScalarValues) {
    const struct {
        const char* why;
        std::string_view bytes;
        std::size_t at;
        // Zero means that no valid sequence starts at `at`; the helper reports a refusal by this
        // length and not by a special code point.
        std::size_t length;
        char32_t codePoint;
    } cases[] = {
        {"ASCII", "a", 0, 1, U'a'},
        {"NUL is ASCII", std::string_view("\0", 1), 0, 1, 0},
        {"smallest two-byte form", "\xc2\x80", 0, 2, 0x80},
        {"two bytes", "\xc3\xa9", 0, 2, 0xe9},
        {"largest two-byte form", "\xdf\xbf", 0, 2, 0x7ff},
        {"smallest three-byte form", "\xe0\xa0\x80", 0, 3, 0x800},
        {"three bytes", "\xe2\x82\xac", 0, 3, 0x20ac},
        {"last before the surrogates", "\xed\x9f\xbf", 0, 3, 0xd7ff},
        {"first after the surrogates", "\xee\x80\x80", 0, 3, 0xe000},
        {"line separator", "\xe2\x80\xa8", 0, 3, 0x2028},
        {"smallest four-byte form", "\xf0\x90\x80\x80", 0, 4, 0x10000},
        {"four bytes", "\xf0\x9f\x98\x80", 0, 4, 0x1f600},
        {"largest code point", "\xf4\x8f\xbf\xbf", 0, 4, 0x10ffff},
        {"a sequence in the middle", "a\xc3\xa9z", 1, 2, 0xe9},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0, 0},
        {"overlong NUL", "\xc0\x80", 0, 0, 0},
        {"overlong two-byte form", "\xc1\xbf", 0, 0, 0},
        {"overlong three-byte form", "\xe0\x9f\xbf", 0, 0, 0},
        {"overlong four-byte form", "\xf0\x8f\xbf\xbf", 0, 0, 0},
        {"first surrogate", "\xed\xa0\x80", 0, 0, 0},
        {"last surrogate", "\xed\xbf\xbf", 0, 0, 0},
        {"stray continuation byte", "\x80", 0, 0, 0},
        {"continuation byte inside a sequence", "\xc3\xa9", 1, 0, 0},
        {"cut two-byte form", "\xc3", 0, 0, 0},
        {"cut three-byte form at the end", "ab\xe2\x82", 2, 0, 0},
        {"cut four-byte form", "\xf0\x9f\x98", 0, 0, 0},
        {"no continuation byte", "\xc3\x28", 0, 0, 0},
        {"continuation cut by ASCII", "\xe2\x82z", 0, 0, 0},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", 0, 0, 0},
        {"byte 0xff", "\xff", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // For c3 a9 the lead byte gives 3 and the continuation byte 0x29, so the code point is 3 *
        // 64 + 0x29 = 0xe9 and the length is 2. Starting at offset 1 of the same bytes must give
        // length 0, because a9 is a continuation byte.
        const auto seq = utf8SequenceAt(c.bytes, c.at);
        EXPECT_EQ(seq.length, c.length);
        // The code point is compared only for accepted sequences, so its value after a refusal is
        // left open.
        if (c.length > 0) {
            EXPECT_EQ(seq.codePoint, c.codePoint);
        }
    }
}

TEST(text, validUTF8IsARunOfValidSequences) {
    const struct {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain text", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"caf\xff", false},
        {"\xc3\xa9\xc3", false},
        {"a\xed\xa0\x80z", false},
        {"\xc0\xafpath", false},
    };
    for (const auto& c : cases) {
        // Some rows are not valid UTF-8, so the trace shows the printed form of the bytes and not
        // the bytes themselves.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(validUTF8(c.bytes), c.valid);
    }
}

TEST(text, constantTimeEqualComparesLengthThenBytes) {
    EXPECT_TRUE(constantTimeEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeEqual("abc", "abd"));
    EXPECT_FALSE(constantTimeEqual("abc", "ab"));
    EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(random, randomHexIsLowerHexOfTheRightLengthAndFresh) {
    std::set<std::string> seen;
    for (std::size_t n : {1u, 8u, 32u}) {
        std::string h = randomHex(n);
        EXPECT_EQ(h.size(), 2 * n);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 3u);
    // Two independent draws of 32 bytes agree with a chance of 2^-256, so equality here means a
    // repeating source.
    EXPECT_NE(randomHex(32), randomHex(32));
    // The bytes 00 and 0f show that each byte takes two digits, leading zero included.
    EXPECT_EQ(hexEncode(std::vector<std::uint8_t>{0x00, 0xab, 0x0f}), "00ab0f");
}

TEST(once, concurrentCallersWaitForTheFirstRun) {
    onceGuard guard;
    std::atomic<int> runs{0};
    std::atomic<int> sawFinished{0};
    std::atomic<bool> finished{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            guard.run([&] {
                ++runs;
                // Holding the first run open gives the other threads time to arrive while it is
                // still unfinished.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                finished = true;
            });
            // Read right after run() returns: a caller let through early would find `finished`
            // still false, and the count would stay below 8.
            if (finished) ++sawFinished;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawFinished, 8) << "every caller returns only after the first run finished";
    EXPECT_FALSE(guard.run([] {}));

    int computed = 0;
    // A second computation would return 20, so getting 10 twice shows that the first value is
    // kept.
    lazy<int> value([&] { return ++computed * 10; });
    EXPECT_EQ(value.get(), 10);
    EXPECT_EQ(value.get(), 10);
    EXPECT_EQ(computed, 1);
}

}  // namespace
}  // namespace pelmora
