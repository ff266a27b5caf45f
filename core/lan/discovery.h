#pragma once
// Discovery of phones on the local network by multicast DNS. `browseLan` sends one PTR
// query for the phone service type on one local network and reads the answers for a
// short while; `lanAnswer` decides whether one datagram announces a phone; and
// `discoverLan` is the background task that browses every local network in parallel,
// cycle after cycle, and hands what it found to the hub.
//
// Thread-safety: `lanAnswer` and `lanQuery` keep no state. A browse's found callback
// runs on the browse's executor, so callbacks of parallel browses must serialise what
// they share (`foundPhones` does). `discoverLan` touches the hub only through its
// local-network operations, which take the hub's mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/lan/lan_address.h"
#include "core/hub/phone.h"

namespace pelmora {

class hub;

inline constexpr std::string_view lanServiceType = "_pelmora._tcp.local.";
inline constexpr std::uint16_t mdnsPort = 5353;
inline constexpr const char* mdnsGroup = "224.0.0.251";
// One deadline for the whole browse of a network: the query and every read.
inline constexpr std::chrono::milliseconds browseWait{1300};
inline constexpr std::size_t browseDatagramSize = 1500;
inline constexpr std::size_t browseDatagramLimit = 96;
inline constexpr std::size_t phonesPerCycle = 32;
inline constexpr std::chrono::milliseconds cyclePause{2500};

// The instance label of the phone a datagram announces: a response with response code
// 0 whose answer or additional section (never the authority section) holds a live PTR
// record for the service type that names an instance with a live SRV record on the
// phone service port. Names compare without regard to case; the label is returned as
// received with invalid UTF-8 removed. None for anything else, garbage included.
std::optional<std::string> lanAnswer(std::span<const std::uint8_t> datagram);

// The browse query: ID 0, no flags, one question for the service type, type PTR,
// class IN with the unicast-response bit clear, no records.
result<std::vector<std::uint8_t>> lanQuery();

using foundPhone = std::function<void(const phone&)>;

// Browses one network: a UDP socket bound to the computer's own address there, the
// multicast interface and a TTL of 1, one query to the mDNS group, then up to
// `browseDatagramLimit` datagrams until `browseWait` has passed or `ctx` ends. Only
// datagrams from port 5353 and from an address the network contains count; `found`
// receives a phone named by the answer's label at the datagram's source address. Every
// failure ends the browse silently.
boost::asio::awaitable<void> browseLan(context ctx, lanNetwork network, foundPhone found);

// The phones one cycle found, by address. The first `phonesPerCycle` addresses are
// kept; a later answer replaces an earlier one for the same address until the map is
// full, after which nothing changes. Safe from any thread.
class foundPhones {
public:
    foundPhones() = default;
    foundPhones(const foundPhones&) = delete;
    foundPhones& operator=(const foundPhones&) = delete;

    void add(const phone& p);
    std::map<std::string, phone> take();

private:
    std::mutex mu;
    // Guarded by mu.
    std::map<std::string, phone> phones;
};

// What the discovery task is made of; tests replace the parts.
struct discoveryHooks {
    std::function<std::vector<lanNetwork>()> networks = [] { return lanNetworks(); };
    std::function<boost::asio::awaitable<void>(context, lanNetwork, foundPhone)> browse = browseLan;
    context::clock::duration pause = cyclePause;
};

// The discovery task; runs until `ctx` ends. Each cycle browses every local network in
// parallel (each on a strand of its own), waits for all of them and, unless `ctx` has
// ended meanwhile, hands the found phones to the hub (`refreshLAN`, which publishes
// also when nothing was found), then pauses.
boost::asio::awaitable<void> discoverLan(context ctx, hub& h);
boost::asio::awaitable<void> discoverLan(context ctx, hub& h, discoveryHooks hooks);

}  // namespace pelmora
