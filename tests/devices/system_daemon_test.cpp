// A phone's websocket relayed through its proxy when the tailnet is the system's
// Tailscale daemon in userspace networking: the proxy's dial goes through the daemon's
// dial endpoint, here a fake daemon that relays to the simulated phone on loopback.

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/json.hpp>

#include "core/tailnet/system_node.h"
#include "tests/support/device_world.h"
#include "tools/fake-tailscaled/fake_tailscaled.h"

namespace pelmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using testing::deviceWorld;
using ::pelmora::fakeTailscaled;
using testing::phoneIP;

// Sends one binary message and blocks until one whole message comes back, so the next message on
// the socket has to be the echo.
std::string echoed(beast::websocket::stream<tcp::socket&>& ws, const std::string& message) {
    ws.binary(true);
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

TEST(systemDaemonDial, aUserspaceDaemonRelaysThePhonesWebsocketThroughItsProxy) {
    testing::tempDir daemonDir;
    fakeTailscaled daemon(daemonDir.file("tailscaled.sock"));
    tailnet::systemTailnetNodeSettings settings;
    settings.socketPath = daemon.path();
    auto node = tailnet::newSystemTailnetNode(settings);
    testing::worldOptions options;
    options.tailnetNode = node;
    deviceWorld world(options);
    auto& phone = world.startPhone();
    // Status and dial target are both set before the daemon starts, and the phone is started
    // before that because setDial needs its port.
    daemon.setStatus(boost::json::object{{"BackendState", "Running"},
                                         {"TUN", false},
                                         {"TailscaleIPs", boost::json::array{"100.64.0.1"}}});
    daemon.setDial(fakeTailscaled::dialMode::upgrade, tcp::endpoint(asio::ip::address_v4::loopback(), phone.port()));
    daemon.start();
    world.trust();

    auto [port, cookie] = world.openAndAuthorize();
    testing::proxyConnection conn(port);
    auto ws = conn.upgrade("/ws", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    // The limit of 4194304 bytes leaves room for the 2097152-byte echo below; a read past it would
    // fail.
    ws->read_message_max(4 << 20);
    EXPECT_EQ(echoed(*ws, "hello"), "hello");
    std::string large(2 << 20, '\0');
    // Multiplying by 13 alone would repeat every 256 bytes. Adding i / 1000 shifts the pattern by
    // one at every 1000th byte: byte 1000 is 13001 mod 256 = 201, not 200.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 1000);
    EXPECT_EQ(echoed(*ws, large), large);
    ws->close(beast::websocket::close_code::normal);

    // The echo shows only that the bytes arrived; the count and the headers show that the daemon
    // was asked to dial.
    EXPECT_GE(daemon.requests("/localapi/v0/dial"), 1);
    const auto headers = daemon.lastDialHeaders();
    // The dial names the phone's tailnet address and port, while the bytes end at the loopback
    // port given to setDial.
    EXPECT_EQ(headers.at("Dial-Host"), phoneIP);
    EXPECT_EQ(headers.at("Dial-Port"), "47820");
    EXPECT_EQ(daemon.refusedRequests(), 0);
    world.set->closeAll();
    node->close();
}

}  // namespace
}  // namespace pelmora
