#pragma once
// Local-network addressing: which addresses are private IPv4 addresses of a connected
// local network, which networks the computer is on (worked out anew from the interface
// walk on every call), and TCP dialling of a phone's service over the local network
// from the computer's own address on that network.
//
// Thread-safety: nothing here keeps state; every function may be called from any
// thread (proxy threads, request threads, the discovery task).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/ip.h"

namespace pelmora {

namespace tailnet {
struct interfaceAddress;
}

inline constexpr std::uint16_t phoneServicePort = 47820;
inline constexpr std::size_t maxLANNetworks = 12;
inline constexpr std::chrono::milliseconds lanDialTimeout{1500};

inline constexpr const char* invalidLocalEndpointMessage = "invalid local endpoint";
inline constexpr const char* outsideLocalNetworkMessage = "device is outside the connected local network";

struct netInterface {
    std::string name;
    unsigned index = 0;  // 0 when the system does not know the name
    unsigned flags = 0;  // IFF_* bits

    friend bool operator==(const netInterface&, const netInterface&) = default;
};

// One connected local network as seen from one address of one interface.
struct lanNetwork {
    netInterface iface;
    // The computer's own address on the interface with the network's prefix length;
    // the host bits are kept, so `prefix.addr` is the address to bind to.
    ipPrefix prefix;

    // A local-network address inside the prefix that is neither the computer's own
    // address nor the network or broadcast address.
    bool contains(const ipAddr& address) const;

    friend bool operator==(const lanNetwork&, const lanNetwork&) = default;
};

// A plain IPv4 address (not the IPv4-mapped IPv6 form) in 10.0.0.0/8, 172.16.0.0/12 or
// 192.168.0.0/16.
bool lanAddress(const ipAddr& address);

// Visits every interface with each of its addresses; tailnet::forEachInterface is the
// real one, tests hand in tables.
using interfaceWalk =
    std::function<result<void>(const std::function<void(const tailnet::interfaceAddress&)>&)>;

// The pairs of interface and address that qualify, in the walk's order, at most
// `maxLANNetworks`: the interface is up and multicast-capable and neither loopback nor
// point-to-point, the address is a local-network address, and the prefix length is
// 1 to 30. A walk that fails yields no networks.
std::vector<lanNetwork> lanNetworks();
std::vector<lanNetwork> lanNetworks(const interfaceWalk& walk);

// Whether any current local network contains the address.
bool onLAN(const ipAddr& address);
bool onLAN(const ipAddr& address, const std::vector<lanNetwork>& networks);

// A TCP connection to "ip:port" over the local network, on the caller's executor. Only
// the phone service port is accepted ("invalid local endpoint"); each network that
// contains the address is tried in order from the computer's own address there, each
// attempt bounded by `lanDialTimeout` and by `ctx`; when none contains it or every
// attempt fails, "device is outside the connected local network". `network` ("tcp")
// is not used: the proxy set's dial hook has this shape.
boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dialLan(context ctx, std::string network,
                                                                   std::string endpoint);
// The same over the given networks instead of the current ones.
boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dialLanOver(context ctx, std::string endpoint,
                                                                       std::vector<lanNetwork> networks);

}  // namespace pelmora
