// The connection cap as its listeners use it: admissions in order, some trusted, and
// which connection a newcomer or a shortage of descriptors closes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "core/base/connection_cap.h"

namespace pelmora {
namespace {

// Connections by name, each recording whether the cap closed it.
class roster {
public:
    explicit roster(std::size_t limit) : cap(limit) {}

    connectionCap::admission& open(const std::string& name) {
        // Each connection has its own allocation, so the admission returned by reference stays
        // where it is when the vector grows.
        auto& c = *connections_.emplace_back(std::make_unique<connection>(name));
        // Closing only records the name. The connection stays in the roster until leave, so its
        // admission can still be used after the cap has closed it. The name is captured by copy
        // because the caller's string may be a temporary.
        cap.admit(c.admission, [this, name] { closed.push_back(name); });
        return c.admission;
    }
    void leave(const std::string& name) {
        // Erasing the connection destroys its admission, which is how the cap learns that the
        // place is free.
        std::erase_if(connections_, [&](const auto& c) { return c->name == name; });
    }

    // Declared before the connections so that it is destroyed after them: their admissions go
    // while the cap still exists.
    connectionCap cap;
    std::vector<std::string> closed;

private:
    struct connection {
        explicit connection(std::string n) : name(std::move(n)) {}
        std::string name;
        connectionCap::admission admission;
    };
    std::vector<std::unique_ptr<connection>> connections_;
};

TEST(connectionCap, aNewcomerAtTheCapClosesTheOldestUntrustedConnection) {
    // Trusted connections count towards the limit too: user, a and b fill it, and c has to push a
    // out.
    roster r(3);
    r.open("user").trust();
    r.open("a");
    r.open("b");
    EXPECT_TRUE(r.closed.empty()) << "up to the cap nothing closes";
    r.open("c");
    EXPECT_EQ(r.closed, std::vector<std::string>{"a"});
    r.open("d").trust();
    EXPECT_EQ(r.closed, (std::vector<std::string>{"a", "b"}));
}

TEST(connectionCap, trustedConnectionsStayAndNewcomersComeInPastTheCap) {
    roster r(2);
    r.open("one").trust();
    r.open("two").trust();
    r.open("three");
    EXPECT_TRUE(r.closed.empty()) << "with none untrusted, the newcomer comes in past the cap";
    // Past the cap, a newcomer closes an untrusted connection, never a trusted one.
    r.open("four");
    EXPECT_EQ(r.closed, std::vector<std::string>{"three"});
    // Trust comes only after admission, so five closes four on its way in although it is trusted
    // right afterwards.
    r.open("five").trust();
    EXPECT_EQ(r.closed, (std::vector<std::string>{"three", "four"}));
    // One, two and five are all trusted by now, so nothing can make room and six comes in past the
    // cap.
    r.open("six");
    EXPECT_EQ(r.closed, (std::vector<std::string>{"three", "four"}));
}

TEST(connectionCap, aConnectionThatLeavesFreesItsPlace) {
    roster r(2);
    r.open("a");
    r.open("b").trust();
    r.leave("a");
    // A trusted connection gives up its place as well: c and d both fit afterwards, and only e
    // closes one.
    r.leave("b");
    r.open("c");
    r.open("d");
    EXPECT_TRUE(r.closed.empty());
    r.open("e");
    EXPECT_EQ(r.closed, std::vector<std::string>{"c"});
}

TEST(connectionCap, aShortageOfDescriptorsClosesTheOldestUntrustedInTurn) {
    // The limit is far above the three connections, so each close here comes from the direct
    // calls.
    roster r(100);
    r.open("a");
    r.open("user").trust();
    r.open("b");
    EXPECT_TRUE(r.cap.closeOldestUntrusted());
    EXPECT_TRUE(r.cap.closeOldestUntrusted());
    EXPECT_FALSE(r.cap.closeOldestUntrusted()) << "the trusted connection is never closed";
    EXPECT_EQ(r.closed, (std::vector<std::string>{"a", "b"}));
}

TEST(connectionCap, aConnectionTrustedOnItsWayOutIsClosedOnceAndCountsNoLonger) {
    roster r(1);
    auto& closing = r.open("a");
    EXPECT_TRUE(r.cap.closeOldestUntrusted());
    // Its request had already passed when the close arrived.
    closing.trust();
    // Had the late trust put a back into the count, the cap of 1 would be full here.
    r.open("b");
    EXPECT_EQ(r.closed, std::vector<std::string>{"a"}) << "the cap is not reached: nothing else closes";
    r.open("c");
    EXPECT_EQ(r.closed, (std::vector<std::string>{"a", "b"}));
}

TEST(connectionCap, outOfDescriptorsIsTheProcessOrTheSystemRunningOut) {
    // The first code is the limit of the process, the second that of the whole system.
    EXPECT_TRUE(outOfDescriptors(boost::asio::error::no_descriptors));
    EXPECT_TRUE(outOfDescriptors(make_error_code(boost::system::errc::too_many_files_open_in_system)));
    EXPECT_FALSE(outOfDescriptors(boost::asio::error::connection_aborted));
    EXPECT_FALSE(outOfDescriptors({}));
}

}  // namespace
}  // namespace pelmora
