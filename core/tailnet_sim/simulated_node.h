#pragma once
// A simulated overlay node for tests and the demo. Everything the tailnet task, the
// routes and shut-down observe is scripted: the backend state and login URL (directly or
// as a timeline advanced by status calls), the own addresses, the self record, the
// peers, failing or hanging status calls, ping answers per address, start failures and
// delays, and a close that takes a chosen time. Dials of an overlay "host:port" connect a
// real TCP socket to the loopback endpoint mapped to that address. Network-change events
// are delivered on a thread of the node. Start keeps a node key in the configured state
// store, so two nodes sharing a store share the key.
//
// Thread-safety: every operation may be called from any thread. One mutex guards the
// scripted state; it is never held across a suspension, a store call or a callback. The
// change-delivery thread has a mutex of its own for its queue and callback.
// A node is always held by a shared_ptr (see `create`); its local client refers to it
// weakly and fails with "node closed" once the node is gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/tailnet/overlay_node.h"

namespace pelmora::tailnet {

// The state entry in which the node keeps its private key bytes.
inline constexpr std::string_view simulatedKeyState = "_nodekey";
// The login URL a log-out leaves behind unless `setLogoutURL` chose another.
inline constexpr std::string_view simulatedLogoutURL = "https://login.tailnet.invalid/a/pelmora-sim";
inline constexpr const char* nodeClosedMessage = "node closed";

// How a scripted call ends: answered, failed with `message`, or never on its own (it
// ends when the caller's context ends or the node is closed).
enum class faultMode { none, fail, hang };
struct callFault {
    faultMode mode = faultMode::none;
    std::string message;  // for faultMode::fail
};

// One step of a backend timeline: it answers `statusCalls` successful status calls,
// then the next step takes over; the last step stays.
struct backendStep {
    std::string BackendState;
    std::string AuthURL;
    std::optional<bool> selfOnline;  // also sets the self record's online flag, if any
    int statusCalls = 1;
};

class simulatedNode final : public overlayNode,
                            public std::enable_shared_from_this<simulatedNode> {
public:
    static std::shared_ptr<simulatedNode> create();
    // Builds a node from a JSON description (the format is documented in
    // simulated_node_json.cpp). Any member of the wrong type, an address that does not
    // parse, or a dial target that is not a loopback endpoint is an error.
    static result<std::shared_ptr<simulatedNode>> fromJson(std::string_view description);

    ~simulatedNode() override;
    simulatedNode(const simulatedNode&) = delete;
    simulatedNode& operator=(const simulatedNode&) = delete;

    // overlayNode. Start reads the process-wide node settings and the node key; like
    // every use of the node, `local` and `dial` start it first.
    void configure(nodeConfig config) override;
    boost::asio::awaitable<result<void>> start() override;
    bool setChangeCallback(std::function<void(const networkChange&)> callback) override;
    boost::asio::awaitable<result<std::shared_ptr<localClient>>> local() override;
    boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(
        context ctx, std::string network, std::string hostPort) override;
    // Ends hanging calls and a start that is still waiting, stops change delivery, then
    // blocks for the scripted close time. Every call blocks for that time.
    void close() override;

    // Backend state and login URL; a timeline that was running is dropped.
    void setBackendState(std::string state, std::string authURL = {});
    // Replaces the backend state by successive steps, one per status call (see
    // `backendStep`). A status call that fails or hangs does not advance it.
    void scriptBackend(std::vector<backendStep> steps);
    void setAddresses(std::vector<ipAddr> addresses);
    void setSelf(std::optional<selfStatus> self);
    void setPeers(std::vector<peerStatus> peers);
    // Replaces the peer with the same host name, or adds it at the end.
    void upsertPeer(peerStatus peer);
    // Edits the first peer with that host name in place; false when there is none.
    // `edit` runs under the node's mutex and must not call the node.
    bool updatePeer(std::string_view hostName, const std::function<void(peerStatus&)>& edit);
    bool removePeer(std::string_view hostName);
    void setStatusFault(callFault fault);
    // The login URL a log-out leaves (default `simulatedLogoutURL`).
    void setLogoutURL(std::string url);

    // Ping answers per address (an IPv4-mapped address is the IPv4 address). An address
    // without a script is answered with the error text "no matching peer".
    void setPingResult(const ipAddr& address, pingResult answer);
    void setPingFault(const ipAddr& address, callFault fault);

    // Dials of the overlay address (any port, or only `port`) go to `target`. The
    // address must be an overlay address and the target a loopback endpoint. A mapping
    // for the exact port wins over one for the whole address.
    result<void> mapAddress(const ipAddr& overlay, const boost::asio::ip::tcp::endpoint& target);
    result<void> mapAddress(const ipAddr& overlay, std::uint16_t port,
                            const boost::asio::ip::tcp::endpoint& target);
    void unmapAddress(const ipAddr& overlay);

    // Network monitor: without one, `setChangeCallback` answers false. Each emitted
    // change reaches the registered callback, in order, on the node's own thread;
    // changes emitted with no callback registered, or after close, are dropped.
    void setHasMonitor(bool present);
    void emitNetworkChange(networkChange change);

    // Start: a failure with this text, a delay before it completes (ended early by
    // close), and a failure of `local` after a successful start. Only the first start
    // runs; later and concurrent calls return its result.
    void setStartError(std::optional<std::string> message);
    void setStartDelay(std::chrono::milliseconds delay);
    void setLocalError(std::optional<std::string> message);
    void setCloseHang(std::chrono::milliseconds hang);

    // What the node saw, for tests.
    std::optional<nodeConfig> configured() const;
    int configureCalls() const;
    std::optional<nodeProcessSettings> settingsAtStart() const;
    int startCalls() const;
    bool started() const;
    // The public node key text, empty until a start succeeded; without a store the key
    // is fresh on every node.
    std::string nodeKeyText() const;
    int statusCalls() const;
    int pingCalls(const ipAddr& address) const;
    int logoutCalls() const;
    int dialCalls() const;
    int closeCalls() const;
    // A copy of the status the next successful call would start from (timeline aside).
    nodeStatus currentStatus() const;

private:
    class client;
    struct monitor;
    struct pingScript {
        callFault fault;
        pingResult answer;
    };

    using signalPair = std::pair<context, std::function<void()>>;
    simulatedNode();
    simulatedNode(signalPair life, signalPair startDone);

    boost::asio::awaitable<result<void>> runStart();
    boost::asio::awaitable<result<nodeStatus>> status(context ctx);
    boost::asio::awaitable<result<pingResult>> ping(context ctx, ipAddr address);
    result<void> logout();
    // Waits until `ctx` ends or the node closes, and says which.
    boost::asio::awaitable<error> hangUntilDone(context ctx);
    void applyStepLocked();
    // The key of every per-address table.
    static ipAddr addressKey(const ipAddr& address);

    // Ends with close(); everything that hangs or waits inside the node ends with it.
    const context life_;
    const std::function<void()> endLife_;
    // Ends when the first start has stored its result.
    const context startDone_;
    const std::function<void()> finishStart_;
    const std::shared_ptr<monitor> monitor_;

    mutable std::mutex mu_;
    // Guarded by mu_:
    std::optional<nodeConfig> config_;
    int configureCalls_ = 0;
    nodeStatus status_;
    std::vector<backendStep> timeline_;
    std::size_t timelineStep_ = 0;
    int timelineCalls_ = 0;
    callFault statusFault_;
    std::string logoutURL_{simulatedLogoutURL};
    std::map<ipAddr, pingScript> pings_;
    std::map<ipAddr, int> pingCalls_;
    std::map<std::pair<ipAddr, std::uint16_t>, boost::asio::ip::tcp::endpoint> routes_;  // port 0: any
    std::optional<std::string> startError_;
    std::chrono::milliseconds startDelay_{0};
    std::optional<std::string> localError_;
    std::chrono::milliseconds closeHang_{0};
    std::optional<nodeProcessSettings> settingsAtStart_;
    bool startBegun_ = false;
    std::optional<result<void>> startResult_;
    std::shared_ptr<client> client_;
    std::string nodeKeyText_;
    bool closed_ = false;
    int startCalls_ = 0;
    int statusCalls_ = 0;
    int logoutCalls_ = 0;
    int dialCalls_ = 0;
    int closeCalls_ = 0;
};

}  // namespace pelmora::tailnet
