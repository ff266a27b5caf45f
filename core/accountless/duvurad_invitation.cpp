// The accountless pairing invitation and the link verification code.

#include "core/accountless/duvurad_invitation.h"

#include <algorithm>
#include <array>

#include <openssl/sha.h>

#include "core/accountless/link_facility.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/url_path.h"

namespace pelmora {

namespace {

constexpr std::string_view invitationScheme = "pelmora";
constexpr std::string_view invitationHost = "duvurad";
// The order matters: parseDuvuradInvitation reads the values by position, so index 0 is "v", 1
// "addr", 2 "pin" and 3 "id".
constexpr std::array<std::string_view, 4> invitationKeys = {"v", "addr", "pin", "id"};
constexpr std::size_t pinDigits = 64;
constexpr std::size_t idDigits = 32;

// Upper-case digits are refused, so a pin or id has one spelling only. The verification code
// hashes the text itself, and another case would give another code.
bool lowerHex(std::string_view s, std::size_t digits) {
    return s.size() == digits &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

result<duvuradInvitation> parseDuvuradInvitation(std::string_view text) {
    // Each broken rule gives this same error, so the caller does not learn which one it was.
    const auto refused = [] { return std::unexpected(error(invalidDuvuradInvitation)); };
    if (text.size() > maxDuvuradInvitationBytes) return refused();
    auto values = appLinkValues(trimSpace(text), invitationScheme, invitationHost, invitationKeys);
    if (!values) return refused();
    const std::string& version = (*values)[0];
    std::string& address = (*values)[1];
    std::string& pin = (*values)[2];
    std::string& id = (*values)[3];
    if (version != "1" || !lowerHex(pin, pinDigits) || !lowerHex(id, idDigits)) return refused();
    if (!invitationAddressAccepted(address)) return refused();
    return duvuradInvitation{.address = std::move(address), .pin = std::move(pin), .id = std::move(id)};
}

// The line feeds keep the parts apart: id "ab" with pin "c" is hashed as "ab\nc\n", while "a" with
// "bc" gives "a\nbc\n". The nonce comes last and has none after it.
std::string duvuradVerification(std::string_view id, std::string_view pin, std::string_view nodePublicKey,
                                std::string_view nonce) {
    std::string input(duvuradVerificationLabel);
    for (const std::string_view part : {id, pin, nodePublicKey}) {
        input += part;
        input += '\n';
    }
    input += nonce;
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    std::string hex = hexEncode(std::span(digest).first(6));
    // Lower-case letters lie 32 above upper-case ones, and decimal digits pass unchanged. A digest
    // starting 0a 1b 2c 3d 4e 5f becomes "0A1B-2C3D-4E5F".
    std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

}  // namespace pelmora
