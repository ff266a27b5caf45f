#pragma once
// The tailnet task: one background task for the life of the core. It starts the overlay
// node, polls its status every 3 seconds (at once when the shell asks for a check),
// publishes the tailnet state and the tailnet's phones through the hub, answers check
// requests, and reports network changes. The pure mappings it is made of are exposed
// for tests.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.h"
#include "core/base/ip.h"
#include "core/hub/hub.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora::tailnet {

using stateMap = std::map<std::string, std::string>;

// What the task needs besides the node and the hub.
struct tailnetTaskHooks {
    // Receives the node's local control interface once, after a successful start.
    std::function<void(std::shared_ptr<localClient>)> onClient;
    // The proxy set's reaction to a network change; may be empty.
    std::function<void()> networkChanged;
    // The poll interval and the status bound; tests shorten them.
    context::clock::duration pollInterval = std::chrono::seconds(3);
    context::clock::duration statusBound = std::chrono::seconds(2);
};

// The task's body: returns when `ctx` ends or the node fails to start; closes the hub's
// `tailnetDone` on every way out.
boost::asio::awaitable<void> joinTailnet(context ctx, std::shared_ptr<overlayNode> node,
                                         hub& h, std::string hostname, tailnetTaskHooks hooks);

// The poll loop; runs until `ctx` ends.
boost::asio::awaitable<void> watchTailnet(context ctx, std::shared_ptr<localClient> client, hub& h,
                                          std::string hostname, const tailnetTaskHooks& hooks);

stateMap tailnetState(const nodeStatus& status, const std::string& hostname);
// The first IPv4 overlay address, else the first IPv6 one, else none.
std::optional<ipAddr> phoneAddress(const std::vector<ipAddr>& addresses);
// The peers that are this user's phones, sorted by name.
std::vector<phone> tailnetPhones(const nodeStatus& status);
// Whether a change record means the network really changed.
bool isRealNetworkChange(const networkChange& change);

}  // namespace pelmora::tailnet
