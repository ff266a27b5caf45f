#pragma once
// The fixture of the local-network tests: most need a phone side and a core side on one
// link (tools/netns/netns.h), and `netnsPairTest` skips a test that cannot have them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/netns/netns.h"

namespace pelmora::testing {

using pelmora::netnsLab;
using pelmora::netnsPair;
using pelmora::runInNetns;

// A test that runs on a pair of namespaces. Its SetUp calls `linkPair`, which skips the
// test, saying why, when this process cannot make namespaces, and fails it when the
// pair cannot be made; the namespaces go with the fixture.
class netnsPairTest : public ::testing::Test {
protected:
    void linkPair(const std::string& tag, const std::vector<std::string>& phoneAddresses,
                  const std::string& coreAddress);

    netnsLab lab;
    std::string phoneNs, coreNs;
};

}  // namespace pelmora::testing
