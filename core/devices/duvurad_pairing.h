#pragma once
// Accountless pairing: the phone shows an invitation naming its link address, its pin
// and an invitation id; the core opens a temporary link to it with a fresh node key,
// shows the link verification code, and asks the phone's pairing service (port 47821
// through the link) every 1.5 s whether the user has allowed the pairing there. When
// the phone answers "paired" with a token and the connection address of the permanent
// link, the phone is stored as an accountless device, its pin trusted and its token
// kept. One pairing is current at a time; it ends after 180 s at the latest.
//
// `duvuradPairing` is the record of the current pairing, held by the proxy set, which
// runs the pairing task (`proxySet::startDuvuradPairing`, duvurad_pairing.cpp).
//
// Thread-safety: every operation may be called from any thread and takes `mu`, held
// for short sections and, in the end step of a pairing, across its save, which takes
// the accountless store's, the proxy set's, the token store's and the hub's locks in
// that order. Nothing holding one of those calls in here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/hub/phone.h"

namespace pelmora {

inline constexpr std::chrono::seconds duvuradPairingDeadline{180};
inline constexpr std::chrono::milliseconds duvuradPollInterval{1500};
inline constexpr std::chrono::seconds duvuradPollBound{9};
inline constexpr std::size_t duvuradReplyLimit = 4096;
inline constexpr std::string_view duvuradPairPath = "/api/duvurad/pair";
// The host of the poll URL, agreed with the phone side; never looked up, since every
// connection goes through the pairing's link.
inline constexpr std::string_view duvuradPollHost = "duvurad.pelmora.invalid";
inline constexpr const char* invalidPairingReceipt = "invalid pairing receipt";
inline constexpr const char* duvuradKeyDiffers = "local device verification code differs";

// The states of a pairing as the shell sees them.
inline constexpr std::string_view duvuradConnecting = "connecting";
inline constexpr std::string_view duvuradWaiting = "waiting";
inline constexpr std::string_view duvuradPaired = "paired";
inline constexpr std::string_view duvuradFailed = "failed";
inline constexpr std::string_view duvuradMismatch = "mismatch";
inline constexpr std::string_view duvuradExpired = "expired";

struct duvuradPairingState {
    std::string ID;            // "id": 32 lower-case hex digits; empty for an unknown pairing
    std::string State;         // "state"
    std::string Verification;  // "verification", left out when empty
    std::optional<phone> Phone;  // "phone", only for "paired"

    friend bool operator==(const duvuradPairingState&, const duvuradPairingState&) = default;
};

// {"id","state"[,"verification"][,"phone"]}.
std::string encodeDuvuradState(const duvuradPairingState& state);

// The answer of the phone's pairing service (member names matched without case).
struct duvuradPairingReply {
    std::string State;
    std::string Token;
    std::string Connection;
    std::string PhoneName;
    std::string PhoneModel;
};

class duvuradPairing {
public:
    // Ends the pairing with this id, or whichever runs when the id is empty; its record
    // goes, so its status then answers "expired".
    void stop(std::string_view id);
    // A copy of the current pairing's state when `id` is its id; otherwise an empty id
    // with the state "expired".
    duvuradPairingState status(std::string_view id);
    // Sets state and phone when `id` is still the current pairing's.
    void update(std::string_view id, std::string_view state, std::optional<phone> paired = std::nullopt);

private:
    friend class proxySet;
    std::mutex mu;
    // Guarded by mu:
    std::function<void()> cancel_;
    duvuradPairingState state_;
};

}  // namespace pelmora
