#include "core/lan/discovery.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/lan/lan_platform.h"
#include "core/hub/hub.h"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

asio::ip::address_v4 asioV4(const ipAddr& v4) { return asio::ip::address_v4(v4.as4()); }

// An IPv4-mapped source is taken as the IPv4 address it maps.
ipAddr fromAsio(const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return ipAddr::v4(b[0], b[1], b[2], b[3]);
    }
    return ipAddr::from16(a.to_v6().to_bytes()).unmap();
}

// The browse socket: bound to the own address of the network, its multicast leaving
// through the network's interface with a TTL of 1; none when any step fails.
std::optional<udp::socket> browseSocket(const asio::any_io_executor& executor, const lanNetwork& network) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asioV4(network.prefix.addr), 0), ec);
    if (ec || !setMulticastInterface(socket, network)) return std::nullopt;
    socket.set_option(asio::ip::multicast::hops(1), ec);
    if (ec) return std::nullopt;
    return socket;
}

// The phone a datagram announces, when it comes from the mDNS port of an address the
// network contains.
std::optional<phone> announcedPhone(const udp::endpoint& from, std::span<const std::uint8_t> datagram,
                                    const lanNetwork& network) {
    if (from.port() != mdnsPort) return std::nullopt;
    const ipAddr source = fromAsio(from.address());
    if (!network.contains(source)) return std::nullopt;
    auto label = lanAnswer(datagram);
    if (!label) return std::nullopt;
    phone p;
    p.Name = std::move(*label);
    p.IP = source.text();
    p.Online = true;
    p.Route = "lan";
    return p;
}

// Sends the query and reads answers until the first read error; `browse` ending (its
// deadline, or the core shutting down) cancels the pending operation at once.
asio::awaitable<void> queryAndRead(context browse, udp::socket& socket, std::vector<std::uint8_t> query,
                                   const lanNetwork& network, const foundPhone& found) {
    const udp::endpoint group(asio::ip::make_address_v4(mdnsGroup), mdnsPort);
    auto sent = co_await untilDone(browse, socket.async_send_to(asio::buffer(query), group,
                                                                asio::as_tuple(asio::use_awaitable)));
    if (!sent || std::get<0>(*sent)) co_return;
    std::vector<std::uint8_t> buffer(browseDatagramSize);
    for (std::size_t read = 0; read < browseDatagramLimit; ++read) {
        udp::endpoint from;
        auto got = co_await untilDone(browse, socket.async_receive_from(asio::buffer(buffer), from,
                                                                        asio::as_tuple(asio::use_awaitable)));
        if (!got) co_return;
        const auto [readError, size] = *got;
        if (readError) co_return;
        const std::span<const std::uint8_t> datagram(buffer.data(), std::min(size, buffer.size()));
        if (auto p = announcedPhone(from, datagram, network)) found(*p);
    }
}

}  // namespace

asio::awaitable<void> browseLan(context ctx, lanNetwork network, foundPhone found) {
    auto socket = browseSocket(co_await asio::this_coro::executor, network);
    if (!socket) co_return;
    auto query = lanQuery();
    if (!query) co_return;
    // One deadline for the query and every read; the socket closes when the browse returns.
    auto [browse, cancel] = context::withTimeout(ctx, browseWait);
    co_await queryAndRead(browse, *socket, std::move(*query), network, found);
    cancel();
}

void foundPhones::add(const phone& p) {
    std::lock_guard lock(mu);
    if (phones.size() >= phonesPerCycle) return;
    phones.insert_or_assign(p.IP, p);
}

std::map<std::string, phone> foundPhones::take() {
    std::lock_guard lock(mu);
    return std::exchange(phones, {});
}

asio::awaitable<void> discoverLan(context ctx, hub& h, discoveryHooks hooks) {
    const auto executor = co_await asio::this_coro::executor;
    while (!ctx.done()) {
        auto found = std::make_shared<foundPhones>();
        const auto networks = hooks.networks();
        if (!networks.empty()) {
            using browseOp = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
            std::vector<browseOp> browses;
            browses.reserve(networks.size());
            for (const auto& network : networks) {
                auto task = hooks.browse(ctx, network, [found](const phone& p) { found->add(p); });
                browses.push_back(asio::co_spawn(asio::make_strand(executor), std::move(task), asio::deferred));
            }
            // Waits for every browse; a browse that threw has simply found nothing more.
            co_await asio::experimental::make_parallel_group(std::move(browses))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        }
        // A cycle cut short by shut-down must not publish a partial picture.
        if (ctx.done()) co_return;
        h.refreshLAN(found->take());
        auto sleeping = sleepCtx(ctx, hooks.pause);
        if (!co_await std::move(sleeping)) co_return;
    }
}

asio::awaitable<void> discoverLan(context ctx, hub& h) {
    auto discovering = discoverLan(std::move(ctx), h, discoveryHooks{});
    co_await std::move(discovering);
}

}  // namespace pelmora
