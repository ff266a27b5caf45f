/*
 * Asks the fixture's lab for a linked pair and keeps its two strings, which stay empty when the
 * test is skipped or the pair fails.
 */
#include "tests/support/netns_lab.h"

namespace pelmora::testing {

void netnsPairTest::linkPair(const std::string& tag, const std::vector<std::string>& phoneAddresses,
                             const std::string& coreAddress) {
    if (auto why = netnsLab::unavailable()) GTEST_SKIP() << "needs network namespaces: " << *why;
    auto pair = lab.makePair(tag, phoneAddresses, coreAddress);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    phoneNs = pair->phone;
    coreNs = pair->core;
}

}  // namespace pelmora::testing
