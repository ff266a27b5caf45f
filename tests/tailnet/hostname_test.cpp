/*
 * Checks the host name built from a device's platform and name, and the prefix test that
 * recognises such names. The table covers lower-casing, runs of other characters folding into one
 * hyphen, hyphens trimmed from the ends and the 63-character limit of a DNS label.
 */
#include <gtest/gtest.h>

#include "core/tailnet/hostname.h"

namespace pelmora::tailnet {
namespace {

TEST(controllerHostname, cleansPlatformAndName) {
    // An empty platform still leaves its hyphen, as in "pelmora-ctl--box", while an empty name
    // adds none.
    struct {
        std::string platform, name, expected;
    } cases[] = {
        {"windows", "Office PC (2)", "pelmora-ctl-windows-office-pc-2"},
        {"linux", "", "pelmora-ctl-linux"},
        {"linux", "---", "pelmora-ctl-linux"},
        {"linux", "  lead and trail  ", "pelmora-ctl-linux-lead-and-trail"},
        {"Linux", "caf\xc3\xa9", "pelmora-ctl-linux-caf"},
        {"", "box", "pelmora-ctl--box"},
        {"linux", "a__b..c", "pelmora-ctl-linux-a-b-c"},
        // 12 + 5 + 1 + 45 = 63: fits exactly.
        {"linux", std::string(45, 'x'), "pelmora-ctl-linux-" + std::string(45, 'x')},
        {"linux", std::string(50, 'x'), "pelmora-ctl-linux-" + std::string(45, 'x')},
        // The 63rd character would be "-": cut to 62.
        {"linux", std::string(44, 'x') + " yz", "pelmora-ctl-linux-" + std::string(44, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = controllerHostname({.Name = c.name, .Platform = c.platform, .Model = "", .OS = ""});
        EXPECT_EQ(host, c.expected);
        EXPECT_LE(host.size(), 63u);
    }
}

TEST(isController, matchesThePrefixInAnyCase) {
    EXPECT_TRUE(isController("pelmora-ctl-laptop"));
    EXPECT_TRUE(isController("Pelmora-CTL-Laptop"));
    EXPECT_FALSE(isController("pelmora-phone"));
    // The prefix includes the hyphen after "ctl", so the bare text does not count.
    EXPECT_FALSE(isController("pelmora-ctl"));
}

}  // namespace
}  // namespace pelmora::tailnet
