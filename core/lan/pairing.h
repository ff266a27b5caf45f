#pragma once
// Local pairing: the phone shows a six-digit code (and, as a QR code, an invitation URI
// with its address, key pin and code); the core sends one pairing request to the phone
// over TLS that accepts only the expected key, and on success trusts that key for the
// phone's address and stores the pairing token the phone hands back. Pairing runs over
// the local network (channel "lan") or the tailnet (channel "tailscale").
//
// The accountless branch offers the phone an accountless link in the same exchange,
// through an `accountlessBranch`. `pairInvite` called without one offers no link:
// "accountlessKey" goes out empty and an AccountlessConnection in the reply is ignored.
//
// Thread-safety: everything here keeps no state of its own and may run on any thread;
// several pairings may run at once. The proxy set, the token store and the hub
// serialise their own state.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.h"
#include "core/base/device.h"
#include "core/base/error.h"
#include "core/base/ip.h"
#include "core/hub/phone.h"

namespace pelmora {

class proxySet;
namespace tailnet {
class nodePrivateKey;
}

inline constexpr std::string_view lanChannel = "lan";
inline constexpr std::string_view tailscaleChannel = "tailscale";

inline constexpr std::size_t maxInvitationBytes = 256;
inline constexpr std::size_t pairingCodeDigits = 6;
inline constexpr std::size_t maxPairingReplyBytes = 2048;
inline constexpr std::size_t minPairingTokenBytes = 32;
inline constexpr std::size_t maxPairingTokenBytes = 128;
inline constexpr std::string_view phonePairPath = "/api/pair";
inline constexpr std::string_view pairedPhoneName = "Pelmora";

inline constexpr const char* invalidInvitationMessage = "invalid local pairing invitation";
inline constexpr const char* verificationDiffersMessage = "local device verification code differs";
inline constexpr const char* pairingRefusedMessage = "local pairing was refused";
inline constexpr const char* invalidPairingResponseMessage = "invalid local pairing response";

// The pairing order handed to the exchange.
struct lanInvite {
    std::string ip;    // the phone's address, canonical text
    std::string pin;   // the expected pin
    std::string code;  // six decimal digits
    bool manual = false;     // the code was typed by hand (not read from an invitation)
    bool localOnly = false;  // no accountless link may be offered

    friend bool operator==(const lanInvite&, const lanInvite&) = default;
};

// For "tailscale" an overlay address, for "lan" a local-network address; for any other
// channel nothing qualifies.
bool pairingEndpoint(const ipAddr& address, std::string_view channel);

// Exactly six decimal digits.
bool isPairingCode(std::string_view s);

// Parses "pelmora://<channel>?v=1&ip=...&key=...&code=...": at most 256 bytes; the
// scheme compared after lower-casing, the host exactly equal to `channel`; no user
// information, port, path or fragment; a query that decodes by the usual URL rules and
// holds exactly the four keys, each once, in any order; "v" exactly "1", "ip" a pairing
// endpoint of the channel, "key" 64 lower-case hex digits, "code" six decimal digits.
// The result has the canonical address and both flags clear. Any rule broken:
// "invalid local pairing invitation".
result<lanInvite> parseDeviceInvite(std::string_view invitation, std::string_view channel);

// The accountless part of a pairing, served by the accountless store. A pairing run
// without one may not offer a link. Called from the pairing's coroutine;
// implementations serialise their own state.
class accountlessBranch {
public:
    virtual ~accountlessBranch() = default;

    // Registers the link the phone offered in `connection` (exactly as received) for the
    // paired phone with `pin`, under the node key whose public key was offered: the
    // phone's accountless address is `accountlessID` of the pin, and the stored peer is
    // the paired phone moved to that address with the route "accountless". The answer is
    // that address, or empty text when the connection text does not parse as a link
    // address, names no relay region or carries an all-zero preshared key (the pairing
    // then goes on as a plain local one). An error is a failure of the store's `put` and
    // ends the pairing.
    virtual result<std::string> registerLink(const phone& paired, std::string_view pin, std::string_view connection,
                                             tailnet::nodePrivateKey nodeKey) = 0;
    // Puts the phone of a pairing that set up a link into the hub's local list under
    // its given address (the hub's `rememberLAN`).
    virtual void rememberLocal(const phone& local) = 0;
};

// The exchange with the phone: POST "/api/pair" to the phone's service over the proxy
// set's `dial`, TLS refused during the handshake unless the phone's key has the
// expected pin ("local device verification code differs", errorKind::pinMismatch,
// before any request byte is sent), a reply other than 200 "local pairing was refused",
// a reply whose first 2048 body bytes do not decode or whose token is not 32 to 128
// bytes "invalid local pairing response". On success the pin is trusted for the
// address, the token is stored under it and the paired phone is returned: name
// "Pelmora", route "lan" (empty for an overlay address), the reply's name and model
// trimmed. The context bounds the whole exchange. The request body, which holds the
// code, is overwritten with zeros when the exchange ends.
boost::asio::awaitable<result<phone>> pairInvite(context ctx, proxySet& set, lanInvite order, Device local,
                                                 accountlessBranch* accountless = nullptr);

}  // namespace pelmora
