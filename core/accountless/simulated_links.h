#pragma once
// A simulated link facility for tests and the demo. A simulated phone is registered
// under its peer key with the loopback endpoints that its ports map to; a client made
// from a link address naming that peer dials those endpoints. Everything else a client
// reports is scripted per phone: the relay region it uses, how discovery pings are
// answered (from a direct endpoint, through the relay, with an error text, or failed),
// and dials that fail. Clients may be closed while they dial or ping: the operation
// under way fails with "link closed", as does every later one.
//
// Thread-safety: every operation may be called from any thread; one mutex guards the
// phones, the scripts and the counts, and is never held across a suspension.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/accountless/link_facility.h"

namespace pelmora {

inline constexpr const char* simulatedDialFailure = "simulated link dial failed";
inline constexpr const char* simulatedUnknownPeer = "no route to the link's peer";
inline constexpr std::string_view simulatedDirectEndpoint = "127.0.0.1:41641";

enum class simulatedPing {
    direct,   // answered from a direct endpoint
    relayed,  // answered through the relay region the link uses
    errText,  // answered with an error text
    fail,     // the ping itself fails
};

struct simulatedLinkScript {
    // The relay region a client reports; unset: the first of the address's relay
    // regions, or its home region when it lists none. 0 reports none.
    std::optional<int> relayRegion;
    simulatedPing ping = simulatedPing::relayed;
    // The next this many dials fail with "simulated link dial failed".
    int failDials = 0;
    // Dials never connect by themselves: they end with the caller's context or the link.
    bool hangDials = false;
};

class simulatedLinks final : public linkFacility, public std::enable_shared_from_this<simulatedLinks> {
public:
    static std::shared_ptr<simulatedLinks> create();

    // linkFacility: any address that parses gives a client, known peer or not.
    result<std::shared_ptr<linkClient>> newClient(std::string_view address,
                                                  const tailnet::nodePrivateKey& key) override;

    // Registers a phone under a fresh random peer key; dials of a port in `ports` go to
    // its endpoint. The answer is the peer key.
    linkKey addPhone(std::map<std::uint16_t, boost::asio::ip::tcp::endpoint> ports,
                     simulatedLinkScript script = {});
    void setScript(const linkKey& peer, simulatedLinkScript script);
    void removePhone(const linkKey& peer);

    // Address texts for a registered phone, with fresh discovery and preshared keys:
    // an invitation address (home region 1, no relays) and a connection address
    // (relays "1:sim" unless given).
    std::string invitationAddress(const linkKey& peer) const;
    std::string connectionAddress(const linkKey& peer, std::vector<relayRegion> relays = {{1, "sim"}}) const;

    // What the clients of a phone did, for tests.
    int clientsMade(const linkKey& peer) const;
    int clientsClosed(const linkKey& peer) const;
    int dials(const linkKey& peer, std::uint16_t port) const;
    int pings(const linkKey& peer) const;
    // The public node key texts of the clients made for a phone, in order.
    std::vector<std::string> nodeKeys(const linkKey& peer) const;
    // The address texts clients were made from, in order.
    std::vector<std::string> addresses(const linkKey& peer) const;

private:
    class client;
    struct phoneEntry {
        std::map<std::uint16_t, boost::asio::ip::tcp::endpoint> ports;
        simulatedLinkScript script;
        int made = 0;
        int closed = 0;
        std::map<std::uint16_t, int> dials;
        int pings = 0;
        std::vector<std::string> nodeKeys;
        std::vector<std::string> addresses;
    };
    simulatedLinks() = default;
    // `read(entry)` of the phone's entry under mu_; the empty value for an unknown peer.
    template <class Read>
    auto readEntry(const linkKey& peer, Read read) const -> decltype(read(std::declval<const phoneEntry&>())) {
        std::lock_guard lock(mu_);
        auto it = phones_.find(peer);
        if (it == phones_.end()) return {};
        return read(it->second);
    }

    mutable std::mutex mu_;
    // Guarded by mu_:
    std::map<linkKey, phoneEntry> phones_;
};

}  // namespace pelmora
