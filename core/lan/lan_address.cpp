/*
 * Lists the computer's private IPv4 networks, tests whether an address is a neighbour on one of
 * them, and opens TCP connections to such neighbours only. `lanNetwork::contains` is the one
 * membership test, shared by `onLAN` and the dial. The overloads that take no network list walk
 * the interfaces anew on each call, so they follow address changes.
 */
#include "core/lan/lan_address.h"

#include <net/if.h>

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/lan/lan_platform.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::uint32_t bitsOf(const ipAddr& v4) {
    const auto b = v4.as4();
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The bits outside a prefix of `bits` length.
std::uint32_t hostMask(int bits) {
    // Shifting 32 bits by a negative count or by 32 and more is undefined, so those lengths are
    // answered first. A length of 24 gives 0x000000ff.
    if (bits <= 0) return 0xffffffffu;
    if (bits >= 32) return 0;
    return 0xffffffffu >> bits;
}

asio::ip::address_v4 asioV4(const ipAddr& v4) { return asio::ip::address_v4(v4.as4()); }

// Opens a connection from `own` (system-chosen port) to `to`, bounded by the dial time
// and by `ctx`.
asio::awaitable<result<tcp::socket>> connectFrom(context ctx, const ipAddr& own, tcp::endpoint to) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    // Binding first fixes the source address to this network's own; otherwise the system would
    // choose one by its routes.
    if (!ec) socket.bind(tcp::endpoint(asioV4(own), 0), ec);
    if (ec) co_return std::unexpected(error::fromCode(ec));
    auto [attempt, cancel] = context::withTimeout(ctx, lanDialTimeout);
    auto connected = co_await untilDone(attempt, socket.async_connect(to, asio::as_tuple(asio::use_awaitable)));
    cancel();
    if (!connected) co_return std::unexpected(connected.error());
    if (auto [connectError] = *connected; connectError) co_return std::unexpected(error::fromCode(connectError));
    co_return std::move(socket);
}

// "a.b.c.d:port" or "[v6]:port"; an IPv4 address in brackets or an IPv6 address
// without them is no endpoint.
std::optional<std::pair<ipAddr, std::uint16_t>> parseEndpoint(std::string_view text) {
    auto split = splitHostPort(text);
    if (!split) return std::nullopt;
    auto address = ipAddr::parse(split->first);
    if (!address) return std::nullopt;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed != address->is6()) return std::nullopt;
    return std::pair{*address, split->second};
}

}  // namespace

bool lanAddress(const ipAddr& address) {
    if (!address.is4()) return false;
    const auto b = address.as4();
    // The mask keeps the upper four bits of the second byte, which accepts 172.16 to 172.31: 31 &
    // 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool lanNetwork::contains(const ipAddr& address) const {
    if (!lanAddress(address) || !lanAddress(prefix.addr)) return false;
    // The computer's own address does not count as a neighbour.
    if (address == prefix.addr || !prefix.contains(address)) return false;
    const std::uint32_t mask = hostMask(prefix.bits);
    const std::uint32_t host = bitsOf(address) & mask;
    return host != 0 && host != mask;
}

std::vector<lanNetwork> lanNetworks(const interfaceWalk& walk) {
    std::vector<lanNetwork> kept;
    auto walked = walk([&](const tailnet::interfaceAddress& entry) {
        if (kept.size() >= maxLANNetworks) return;
        const unsigned required = IFF_UP | IFF_MULTICAST;
        if ((entry.flags & required) != required) return;
        if (entry.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) return;
        if (!lanAddress(entry.address)) return;
        // In a /31 or /32 every address is a network or broadcast address by the test in
        // `contains`, so such an entry could never match.
        if (entry.prefixLength < 1 || entry.prefixLength > 30) return;
        // `prefix.addr` stays the computer's own address, not the base of the range: `contains`
        // excludes it and the dial binds to it.
        kept.push_back(lanNetwork{
            .iface = {.name = entry.name, .index = interfaceIndex(entry.name), .flags = entry.flags},
            .prefix = {entry.address, entry.prefixLength},
        });
    });
    // A failed walk drops the entries already kept, so a partial list is never returned.
    if (!walked) return {};
    return kept;
}

std::vector<lanNetwork> lanNetworks() { return lanNetworks(tailnet::forEachInterface); }

bool onLAN(const ipAddr& address, const std::vector<lanNetwork>& networks) {
    for (const auto& n : networks)
        if (n.contains(address)) return true;
    return false;
}

bool onLAN(const ipAddr& address) { return onLAN(address, lanNetworks()); }

asio::awaitable<result<tcp::socket>> dialLanOver(context ctx, std::string endpoint,
                                                 std::vector<lanNetwork> networks) {
    const auto parsed = parseEndpoint(endpoint);
    // The port is checked before any socket is opened, so no other service on a neighbour can be
    // dialled.
    if (!parsed || parsed->second != phoneServicePort) co_return std::unexpected(error(invalidLocalEndpointMessage));
    const auto& [address, port] = *parsed;
    for (const auto& n : networks) {
        if (ctx.done()) break;
        // Containment implies a plain IPv4 address.
        if (!n.contains(address)) continue;
        auto connected = co_await connectFrom(ctx, n.prefix.addr, tcp::endpoint(asioV4(address), port));
        // A failed attempt moves on to the next network that contains the address, as two
        // interfaces may share a range; its own error is not kept.
        if (connected) co_return std::move(*connected);
    }
    co_return std::unexpected(error(outsideLocalNetworkMessage));
}

asio::awaitable<result<tcp::socket>> dialLan(context ctx, std::string /*network*/, std::string endpoint) {
    co_return co_await dialLanOver(std::move(ctx), std::move(endpoint), lanNetworks());
}

}  // namespace pelmora
