#pragma once
// The embedded overlay node: what the core hands it and what it relies on from it.
// Start-up configures the node, the tailnet task starts it and polls its local control
// interface, the routes dial phones through it, and shut-down closes it. This build has
// three implementations: `newSystemTailnetNode` (system_node.h: the production node of Linux,
// the system's own Tailscale daemon), `newUnavailableNode` (whose start fails, for
// where no daemon can exist) and the simulated node used by tests and the demo.
//
// Thread-safety: every operation may be called from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/ip.h"
#include "core/base/state_store.h"

namespace pelmora::tailnet {

// The node's own record in a status answer.
struct selfStatus {
    std::string DNSName;
    std::int64_t UserID = 0;
    bool Online = false;
    std::vector<std::string> Tags;
};

// One peer of the tailnet as the node reports it.
struct peerStatus {
    std::string HostName;
    std::int64_t UserID = 0;
    std::int64_t AltSharerUserID = 0;
    bool ShareeNode = false;  // shared in from another tailnet
    std::vector<std::string> Tags;
    std::vector<ipAddr> TailscaleIPs;
    bool Online = false;
    bool Active = false;
    std::string CurAddr;    // current direct address, empty when none
    std::string PeerRelay;  // peer-relay address, empty when none
    std::string Relay;      // relay name, empty when none
};

struct nodeStatus {
    std::string BackendState;  // "NeedsLogin", "NeedsMachineAuth", "Running", "Stopped", ...
    std::string AuthURL;
    std::vector<ipAddr> TailscaleIPs;
    std::optional<selfStatus> Self;
    std::vector<peerStatus> Peers;
    // What the user should read about this state, from a node that knows more than the
    // backend state says: why the node cannot be reached (with no backend state), why
    // it is stopped, or why a sign-in cannot start. Empty from most nodes.
    std::string Message;
};

struct pingResult {
    std::string Err;        // empty when the ping was answered
    std::string Endpoint;   // the endpoint that answered directly, empty when relayed
    int DERPRegionID = 0;   // relay region, 0 for none
};

// A change seen by the node's network monitor.
struct networkChange {
    bool initial = false;
    bool defaultInterfaceChanged = false;
    bool interfaceAddressesChanged = false;
    std::chrono::nanoseconds timeJump{0};
};

// The node's local control interface, available after a successful start.
class localClient {
public:
    virtual ~localClient() = default;
    virtual boost::asio::awaitable<result<nodeStatus>> status(context ctx) = 0;
    // One "disco" ping of an overlay address with default options.
    virtual boost::asio::awaitable<result<pingResult>> ping(context ctx, ipAddr address) = 0;
    // The interface's log-out request; succeeds when it answers 204.
    virtual boost::asio::awaitable<result<void>> logout(context ctx) = 0;
};

struct nodeConfig {
    std::string dir;                   // the state directory
    std::shared_ptr<stateStore> store;  // the node's only persistence
    std::string hostname;
    std::function<void(std::string_view)> logf;        // both discard every line
    std::function<void(std::string_view)> userLogf;
};

// The overlay platform's process-wide settings, fixed before the node starts.
struct nodeProcessSettings {
    bool bindToDefaultInterface = false;
    bool logUpload = false;
    bool cachedNetworkMap = false;
    std::string logDir;
};
void setNodeProcessSettings(nodeProcessSettings settings);
nodeProcessSettings currentNodeProcessSettings();

class overlayNode {
public:
    virtual ~overlayNode() = default;

    virtual void configure(nodeConfig config) = 0;
    // Brings the node up; repeated calls return the first result.
    virtual boost::asio::awaitable<result<void>> start() = 0;
    // Registers the network monitor's callback; false when the node has no monitor.
    // The callback runs on a thread of the node.
    virtual bool setChangeCallback(std::function<void(const networkChange&)> callback) = 0;
    // The local control interface; starts the node first (returning the first result).
    virtual boost::asio::awaitable<result<std::shared_ptr<localClient>>> local() = 0;
    // A TCP stream to "host:port" on the tailnet, on the caller's executor.
    virtual boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(
        context ctx, std::string network, std::string hostPort) = 0;
    // Blocks until the node has closed; shut-down bounds the wait itself.
    virtual void close() = 0;
};

// A node for where no overlay network exists: configuration is kept, start fails.
std::shared_ptr<overlayNode> newUnavailableNode();
inline constexpr const char* unavailableNodeMessage =
    "the tailnet is not available in this build of Pelmora";

// An IPv4 address in 100.64.0.0/10 outside 100.115.92.0/23 (IPv4-mapped addresses are
// tested as IPv4), or an IPv6 address in fd7a:115c:a1e0::/48.
bool isOverlayAddress(const ipAddr& address);

// A node private key (X25519) and its public key text "nodekey:" + hex.
class nodePrivateKey {
public:
    static nodePrivateKey generate();
    // A key kept earlier (for example in the node's state); the bytes are clamped.
    static nodePrivateKey fromBytes(const std::array<std::uint8_t, 32>& raw);
    ~nodePrivateKey();
    nodePrivateKey(nodePrivateKey&& other) noexcept;
    nodePrivateKey& operator=(nodePrivateKey&& other) noexcept;
    nodePrivateKey(const nodePrivateKey&) = delete;
    nodePrivateKey& operator=(const nodePrivateKey&) = delete;

    std::array<std::uint8_t, 32> publicKey() const;
    std::string publicText() const;  // "nodekey:" followed by 64 lower-case hex digits
    // The key's own text form, "privkey:" followed by its 64 lower-case hex digits, for
    // stores that keep it sealed; and back ("invalid node private key").
    std::string privateText() const;
    static result<nodePrivateKey> fromPrivateText(std::string_view text);

private:
    nodePrivateKey() = default;
    std::array<std::uint8_t, 32> raw_{};
};

// One network interface with one of its addresses.
struct interfaceAddress {
    std::string name;
    unsigned flags = 0;        // IFF_* bits of the interface
    ipAddr address;
    int prefixLength = 0;
};
// Visits every interface with each of its addresses (interfaces without an IP address
// are skipped). An error when the system's list cannot be read.
result<void> forEachInterface(const std::function<void(const interfaceAddress&)>& visit);

}  // namespace pelmora::tailnet
