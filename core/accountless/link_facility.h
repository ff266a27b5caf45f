#pragma once
// The accountless link facility: an encrypted peer-to-peer link to one phone that needs
// no tailnet account. The core fixes only what it hands the facility and relies on:
// link addresses in our own text form (below), link clients made from an address and a
// node key, dials to a port of the phone at the far end, the relay region a link uses,
// discovery pings, and close. This build has two facilities: `newUnavailableLinks`,
// the production default, whose clients fail every dial because links are not
// available here, and the simulated one (simulated_links.h) of tests and the demo.
//
// A link address is one line of text:
//
//   pelmora-link:v=1;peer=<b64>;disco=<b64>;psk=<b64>;region=<n>;relays=<id>:<name>,...
//
// The members come in any order, each exactly once and no other; "v" is exactly "1";
// peer, disco and psk are 32-byte keys in standard base64 (the peer's public key, its
// discovery key, the preshared key); region is the home relay region number, a
// decimal from 0 to 65535 without leading zeros; relays is the list of relay regions
// (possibly empty), each a number from 1 to 65535 and a name of 1 to 32 lower-case
// letters, digits and "-". The whole text is at most `maxLinkAddressBytes`.
//
// Thread-safety: the functions keep no state. A client's dial, relay region and ping may
// run on several threads at once, and close may be called while they run; a facility's
// operations are safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/tailnet/overlay_node.h"

namespace pelmora {

inline constexpr std::string_view linkAddressPrefix = "pelmora-link:";
inline constexpr std::string_view linkAddressVersion = "1";
inline constexpr std::size_t maxLinkAddressBytes = 1024;
inline constexpr std::size_t linkKeyBytes = 32;
inline constexpr std::size_t maxRelayNameBytes = 32;
inline constexpr const char* invalidLinkAddressMessage = "invalid link address";
inline constexpr const char* linksUnavailableMessage = "accountless links are not available in this build of Pelmora";
inline constexpr const char* linkClosedMessage = "link closed";

// The phone's service and its accountless pairing service, at the far end of a link.
inline constexpr std::uint16_t linkServicePort = 47820;
inline constexpr std::uint16_t linkPairingPort = 47821;

using linkKey = std::array<std::uint8_t, linkKeyBytes>;

struct relayRegion {
    int id = 0;
    std::string name;

    friend bool operator==(const relayRegion&, const relayRegion&) = default;
};

// What a link address carries.
struct linkAddress {
    linkKey peerKey{};
    linkKey discoKey{};
    linkKey presharedKey{};
    std::vector<relayRegion> relays;
    int region = 0;

    friend bool operator==(const linkAddress&, const linkAddress&) = default;
};

// "invalid link address" for any text that breaks a rule of the form above.
result<linkAddress> parseLinkAddress(std::string_view text);
// The text form, members in the order v, peer, disco, psk, region, relays.
std::string formatLinkAddress(const linkAddress& address);

// The address a phone shows in its invitation: it parses, neither key nor the
// preshared key is all zeros, the region number is above 0 and the relay list empty.
bool invitationAddressAccepted(std::string_view text);
// The address a phone hands back for the permanent link: it parses, the preshared key
// is not all zeros and the relay list holds at least one region.
bool connectionAddressAccepted(std::string_view text);

// One link to one phone. Creating it does no network work; it connects on first use.
class linkClient {
public:
    virtual ~linkClient() = default;
    // A stream to `port` of the phone at the far end, on the caller's executor; the
    // stream or an error comes before the context ends.
    virtual boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> dial(context ctx, std::uint16_t port) = 0;
    // The relay region the link uses now; none when it uses no relay.
    virtual std::optional<int> relayRegion() = 0;
    // One discovery ping over the link, answered as the overlay node's ping is.
    virtual boost::asio::awaitable<result<tailnet::pingResult>> discoveryPing(context ctx) = 0;
    // Ends the link; dials and pings under way fail and later ones fail at once.
    // Idempotent.
    virtual void close() = 0;
};

class linkFacility {
public:
    virtual ~linkFacility() = default;
    // A client for the link at `address` (a link address text) speaking with `key`;
    // its log output is discarded. "invalid link address" when the text does not parse.
    virtual result<std::shared_ptr<linkClient>> newClient(std::string_view address,
                                                          const tailnet::nodePrivateKey& key) = 0;
};

// The production default of this build: clients are made, and every dial and ping
// fails with "accountless links are not available in this build of Pelmora".
std::shared_ptr<linkFacility> newUnavailableLinks();

}  // namespace pelmora
