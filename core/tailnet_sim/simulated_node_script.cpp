// The simulated node's scripting surface: setters that tests and the demo use to shape
// what the node reports, and the accessors that show what it was asked.

#include "core/tailnet_sim/simulated_node.h"

#include <algorithm>

namespace pelmora::tailnet {

// Clearing the timeline along with the state means steps left by scriptBackend cannot outlast a
// fixed state set here. The shared lock lets currentStatus see the new state and its URL together,
// not one without the other.
void simulatedNode::setBackendState(std::string state, std::string authURL) {
    std::lock_guard lock(mu_);
    timeline_.clear();
    status_.BackendState = std::move(state);
    status_.AuthURL = std::move(authURL);
}

// The step index and the call count restart with the new list, so a script that replaces a
// half-played one begins at its first step. status_ is not touched here.
void simulatedNode::scriptBackend(std::vector<backendStep> steps) {
    std::lock_guard lock(mu_);
    timeline_ = std::move(steps);
    timelineStep_ = 0;
    timelineCalls_ = 0;
}

void simulatedNode::setAddresses(std::vector<ipAddr> addresses) {
    std::lock_guard lock(mu_);
    status_.TailscaleIPs = std::move(addresses);
}

void simulatedNode::setSelf(std::optional<selfStatus> self) {
    std::lock_guard lock(mu_);
    status_.Self = std::move(self);
}

// Replaces the whole list and does not check for repeated host names. The methods that look a peer
// up by name act on the first match.
void simulatedNode::setPeers(std::vector<peerStatus> peers) {
    std::lock_guard lock(mu_);
    status_.Peers = std::move(peers);
}

// HostName is the key, compared exactly. With peers "a" and "b", upserting "a" replaces the whole
// record at index 0 without merging fields, while "c" is appended as the third.
void simulatedNode::upsertPeer(peerStatus peer) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(status_.Peers.begin(), status_.Peers.end(),
                           [&](const peerStatus& p) { return p.HostName == peer.HostName; });
    if (it != status_.Peers.end())
        *it = std::move(peer);
    else
        status_.Peers.push_back(std::move(peer));
}

// Edits the stored record in place and returns false, without calling `edit`, when no peer has the
// name.
bool simulatedNode::updatePeer(std::string_view hostName,
                               const std::function<void(peerStatus&)>& edit) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(status_.Peers.begin(), status_.Peers.end(),
                           [&](const peerStatus& p) { return p.HostName == hostName; });
    if (it == status_.Peers.end()) return false;
    // Runs with mu_ held, so `edit` should be short and must not call back into this node, which
    // would lock mu_ again. It must not keep the reference either: a later insertion or removal
    // can move the record.
    edit(*it);
    return true;
}

bool simulatedNode::removePeer(std::string_view hostName) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(status_.Peers.begin(), status_.Peers.end(),
                           [&](const peerStatus& p) { return p.HostName == hostName; });
    if (it == status_.Peers.end()) return false;
    status_.Peers.erase(it);
    return true;
}

void simulatedNode::setStatusFault(callFault fault) {
    std::lock_guard lock(mu_);
    statusFault_ = std::move(fault);
}

void simulatedNode::setLogoutURL(std::string url) {
    std::lock_guard lock(mu_);
    logoutURL_ = std::move(url);
}

// Overwrites the whole entry with an empty fault, so a fault set earlier for this address is
// dropped.
void simulatedNode::setPingResult(const ipAddr& address, pingResult answer) {
    std::lock_guard lock(mu_);
    pings_[addressKey(address)] = pingScript{.fault = {}, .answer = std::move(answer)};
}

// Changes the fault alone and creates the entry if there is none. Order therefore matters: a
// result and then a fault keeps both, a fault and then a result keeps the result.
void simulatedNode::setPingFault(const ipAddr& address, callFault fault) {
    std::lock_guard lock(mu_);
    pings_[addressKey(address)].fault = std::move(fault);
}

// The route is stored under port 0, beside any routes for specific ports and not in place of them.
result<void> simulatedNode::mapAddress(const ipAddr& overlay,
                                       const boost::asio::ip::tcp::endpoint& target) {
    return mapAddress(overlay, 0, target);
}

// Both checks use just the arguments and run before the lock, so a refused call leaves routes_ as
// it was. Mapping the same address and port again replaces the target.
result<void> simulatedNode::mapAddress(const ipAddr& overlay, std::uint16_t port,
                                       const boost::asio::ip::tcp::endpoint& target) {
    if (!isOverlayAddress(overlay))
        return std::unexpected(error(overlay.text() + " is not an overlay address"));
    // The simulation stands in for a tailnet on this machine: it never dials elsewhere.
    if (!target.address().is_loopback())
        return std::unexpected(error(target.address().to_string() + " is not a loopback address"));
    std::lock_guard lock(mu_);
    routes_[{addressKey(overlay), port}] = target;
    return ok();
}

void simulatedNode::unmapAddress(const ipAddr& overlay) {
    const ipAddr key = addressKey(overlay);
    std::lock_guard lock(mu_);
    // The map's key is an address and port pair; comparing the address part alone removes its
    // routes for all ports, port 0 included.
    std::erase_if(routes_, [&](const auto& route) { return route.first.first == key; });
}

void simulatedNode::setStartError(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    startError_ = std::move(message);
}

void simulatedNode::setStartDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    startDelay_ = delay;
}

void simulatedNode::setLocalError(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    localError_ = std::move(message);
}

void simulatedNode::setCloseHang(std::chrono::milliseconds hang) {
    std::lock_guard lock(mu_);
    closeHang_ = hang;
}

// Returns a copy made under the lock, so the caller's value does not follow later changes.
std::optional<nodeConfig> simulatedNode::configured() const {
    std::lock_guard lock(mu_);
    return config_;
}

int simulatedNode::configureCalls() const {
    std::lock_guard lock(mu_);
    return configureCalls_;
}

std::optional<nodeProcessSettings> simulatedNode::settingsAtStart() const {
    std::lock_guard lock(mu_);
    return settingsAtStart_;
}

int simulatedNode::startCalls() const {
    std::lock_guard lock(mu_);
    return startCalls_;
}

bool simulatedNode::started() const {
    std::lock_guard lock(mu_);
    // Two levels: the outer one is empty until a start has left a result, the inner one tells
    // success from failure. A failed start reads as false, just like none.
    return startResult_ && startResult_->has_value();
}

std::string simulatedNode::nodeKeyText() const {
    std::lock_guard lock(mu_);
    return nodeKeyText_;
}

int simulatedNode::statusCalls() const {
    std::lock_guard lock(mu_);
    return statusCalls_;
}

int simulatedNode::pingCalls(const ipAddr& address) const {
    std::lock_guard lock(mu_);
    auto it = pingCalls_.find(addressKey(address));
    // An address without a count reads as 0, and looking it up adds no entry.
    return it == pingCalls_.end() ? 0 : it->second;
}

int simulatedNode::logoutCalls() const {
    std::lock_guard lock(mu_);
    return logoutCalls_;
}

int simulatedNode::dialCalls() const {
    std::lock_guard lock(mu_);
    return dialCalls_;
}

int simulatedNode::closeCalls() const {
    std::lock_guard lock(mu_);
    return closeCalls_;
}

// Copies the stored status as it stands; it neither advances the timeline nor adds to
// statusCalls_.
nodeStatus simulatedNode::currentStatus() const {
    std::lock_guard lock(mu_);
    return status_;
}

}  // namespace pelmora::tailnet
