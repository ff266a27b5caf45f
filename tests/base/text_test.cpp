#include <gtest/gtest.h>

#include <set>

#include "core/base/once.h"
#include "core/base/random.h"
#include "core/base/text.h"

#include <thread>
#include <vector>

namespace pelmora {
namespace {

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
    EXPECT_FALSE(startsWithFold("pelmora", "pelmora-"));
    EXPECT_EQ(toLower("MiXeD-123"), "mixed-123");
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
    EXPECT_NE(randomHex(32), randomHex(32));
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
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                finished = true;
            });
            if (finished) ++sawFinished;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawFinished, 8) << "every caller returns only after the first run finished";
    EXPECT_FALSE(guard.run([] {}));

    int computed = 0;
    lazy<int> value([&] { return ++computed * 10; });
    EXPECT_EQ(value.get(), 10);
    EXPECT_EQ(value.get(), 10);
    EXPECT_EQ(computed, 1);
}

}  // namespace
}  // namespace pelmora
