/*
 * Checks the parts of the overlay node that can be tested without a tailnet: which addresses count
 * as overlay addresses, how node keys are made and written, the walk over the host's interfaces,
 * and the node used when none is available. The tests share no state.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tailnet/overlay_node.h"

namespace pelmora::tailnet {
namespace {

TEST(overlayAddress, acceptsTheSharedRangeMinusTheExcludedBlockAndTheUlaRange) {
    struct {
        const char* address;
        bool overlay;
    } cases[] = {
        {"100.64.0.0", true},
        {"100.101.102.103", true},
        {"100.127.255.255", true},
        {"100.63.255.255", false},
        {"100.128.0.0", false},
        {"100.115.91.255", true},
        {"100.115.92.0", false},
        {"100.115.93.255", false},
        {"100.115.94.0", true},
        {"::ffff:100.101.102.103", true},
        {"::ffff:100.115.92.1", false},
        {"fd7a:115c:a1e0::1", true},
        {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true},
        {"fd7a:115c:a1e1::1", false},
        {"fd58:2f32:835b:4ff2::1", false},
        {"192.168.1.20", false},
        {"10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto a = ipAddr::parse(c.address);
        ASSERT_TRUE(a);
        EXPECT_EQ(isOverlayAddress(*a), c.overlay);
    }
    EXPECT_FALSE(isOverlayAddress(ipAddr{}));
}

TEST(nodeKey, publicTextIsNodekeyHexAndKeysAreFresh) {
    auto a = nodePrivateKey::generate();
    auto b = nodePrivateKey::generate();
    const std::string text = a.publicText();
    // 8 is the length of "nodekey:" and 64 the hex digits of 32 bytes. The test stops here on a
    // wrong length because the digit search below would find nothing wrong in a text that is too
    // short.
    ASSERT_EQ(text.size(), 8u + 64u);
    EXPECT_EQ(text.rfind("nodekey:", 0), 0u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    EXPECT_EQ(a.publicText(), text) << "the public key is derived, not drawn";
    EXPECT_NE(b.publicText(), text);
}

TEST(nodeKey, publicKeyMatchesTheRfc7748Vector) {
    // RFC 7748 section 6.1, Alice's key pair.
    const std::array<std::uint8_t, 32> alice = {
        0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
        0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
    auto key = nodePrivateKey::fromBytes(alice);
    // The text is read from the moved-to key, so a move that lost the bytes would fail the
    // comparison.
    auto moved = std::move(key);
    EXPECT_EQ(moved.publicText(),
              "nodekey:8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(interfaceWalk, visitsTheLoopbackInterface) {
    std::set<std::string> loopbackAddresses;
    auto walked = forEachInterface([&](const interfaceAddress& entry) {
        if (entry.flags & IFF_LOOPBACK) loopbackAddresses.insert(entry.address.text() + "/" + std::to_string(entry.prefixLength));
    });
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_TRUE(loopbackAddresses.count("127.0.0.1/8")) << "loopback has 127.0.0.1/8 on every Linux host";
}

TEST(unavailableNode, startsWithAClearFailureAndDialsNothing) {
    auto node = newUnavailableNode();
    node->configure({.dir = "/tmp/x", .store = nullptr, .hostname = "pelmora-ctl-linux", .logf = {}, .userLogf = {}});
    boost::asio::io_context io;
    auto started = boost::asio::co_spawn(io, node->start(), boost::asio::use_future);
    auto client = boost::asio::co_spawn(io, node->local(), boost::asio::use_future);
    // Both coroutines are only queued until this call, which returns once they are done; waiting
    // on a future before it would block for ever.
    io.run();
    auto s = started.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), unavailableNodeMessage);
    EXPECT_FALSE(client.get());
    EXPECT_FALSE(node->setChangeCallback([](const networkChange&) {}));
    node->close();
}

}  // namespace
}  // namespace pelmora::tailnet
