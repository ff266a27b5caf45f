#pragma once
// The invitation of accountless pairing and the link verification code. The phone
// shows "pelmora://duvurad?v=1&addr=<link address>&pin=<pin>&id=<id>" as a QR code or
// as text; both sides show the verification code derived from the invitation, the
// pairing's node key and a nonce, so the user can compare them before allowing the
// pairing on the phone. Plain functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace pelmora {

inline constexpr std::size_t maxDuvuradInvitationBytes = 2400;
inline constexpr const char* invalidDuvuradInvitation = "invalid Duvurad invitation";
// The start of the verification code's hash input, agreed with the phone: it names
// the scheme and its version, 25 bytes with the line feed. Never changed.
inline constexpr std::string_view duvuradVerificationLabel = "pelmora-duvurad-verify-1\n";

struct duvuradInvitation {
    std::string address;  // the phone's invitation address (a link address)
    std::string pin;      // 64 lower-case hex digits
    std::string id;       // 32 lower-case hex digits
};

// At most 2400 bytes before white space is trimmed from both ends; then the app-link
// rules with scheme "pelmora" and host "duvurad", exactly the keys v ("1"), addr (an
// address that passes the invitation-address test), pin and id. Any rule broken:
// "invalid Duvurad invitation".
result<duvuradInvitation> parseDuvuradInvitation(std::string_view text);

// SHA-256 of the label, the id, the pin, the node public key text and the nonce, the
// last four each after a line feed; its first 6 bytes as 12 upper-case hex digits in
// three groups of four joined by "-".
std::string duvuradVerification(std::string_view id, std::string_view pin, std::string_view nodePublicKey,
                                std::string_view nonce);

}  // namespace pelmora
