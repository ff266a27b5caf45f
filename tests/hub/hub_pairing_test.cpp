// Which phones the hub counts as pairing devices.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "core/hub/hub.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

TEST(hubPairing, aDeviceMustBeListedOnItsChannel) {
    boost::asio::io_context io;
    // Nanoseconds added to the real clock at each reading, so the test can jump past an expiry
    // without waiting.
    std::atomic<std::int64_t> skew{0};
    hub h("test", io.get_executor(), [&] { return hub::clock::now() + std::chrono::nanoseconds(skew.load()); });
    h.setTailnet({{"state", "running"}}, {phone{"pixel", "100.101.102.103", true, "direct", "", "", ""}});
    h.rememberLAN(phone{"Pixel 8", "192.168.1.40", true, "lan", "", "", ""});
    bool connected = true;
    // Captures the flag by reference, so changing connected later changes what this same callback
    // answers.
    const auto onNetwork = [&](const ipAddr&) { return connected; };

    // The rows all run with the network connected and the local entry fresh, so only the address
    // and the channel decide. The last row fails on the leading zero in 040.
    const struct {
        const char* why;
        const char* ip;
        const char* channel;
        bool expected;
    } cases[] = {
        {"a tailnet phone", "100.101.102.103", "tailscale", true},
        {"a tailnet address the tailnet does not list", "100.101.102.104", "tailscale", false},
        {"a discovered phone on the default channel", "192.168.1.40", "lan", true},
        {"a discovered phone on an unnamed channel", "192.168.1.40", "", true},
        {"a local address discovery has not seen", "192.168.1.41", "lan", false},
        // The tailnet channel asks the merged list, which holds local phones as well; the
        // routes refuse such an address earlier, as no pairing endpoint of the channel.
        {"a local phone asked for on the tailnet", "192.168.1.40", "tailscale", true},
        {"a tailnet phone asked for on the local network", "100.101.102.103", "lan", false},
        {"an address that does not parse", "192.168.1.040", "lan", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(h.hasPairingDevice(c.ip, c.channel, onNetwork), c.expected);
    }

    connected = false;
    EXPECT_FALSE(h.hasPairingDevice("192.168.1.40", "lan", onNetwork)) << "the network is no longer connected";
    // An empty callback gives false instead of being called, which for an empty std::function
    // would throw.
    EXPECT_FALSE(h.hasPairingDevice("192.168.1.40", "lan", {}));
    // Connected again, so that the age of the entry is the one reason left for the refusal below:
    // 16 seconds is past the fifteen a local entry lives.
    connected = true;
    skew = std::chrono::nanoseconds(16s).count();
    EXPECT_FALSE(h.hasPairingDevice("192.168.1.40", "lan", onNetwork)) << "the entry expired";
}

}  // namespace
}  // namespace pelmora
