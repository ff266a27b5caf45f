#pragma once
// Pins of phone keys. A pin is the SHA-256 digest of the DER SubjectPublicKeyInfo of the
// first certificate a phone presents, as 64 lower-case hex digits; nothing else of the
// certificate is looked at. This file holds the plain functions on pins and the form of
// the pin file "keys.json"; the pin table itself lives in the proxy set.
// Plain functions; safe from any thread.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/phonelink/certificate.h"

namespace pelmora {

inline constexpr std::string_view keysFileName = "keys.json";
inline constexpr std::size_t pinDigits = 64;

// The messages of key pinning.
inline constexpr const char* keyChangedMessage = "the phone's key changed";
inline constexpr const char* keyNotTrustedMessage = "the phone's key is not trusted yet";
inline constexpr const char* identityChangedMessage = "phone identity changed";
inline constexpr const char* missingKeyMessage = "missing phone key";
inline constexpr const char* invalidFingerprintMessage = "invalid key fingerprint";
inline constexpr const char* identityChangedBeforePairingMessage =
    "device identity changed before pairing completed";

// Exactly 64 hex digits in lower case.
bool isPin(std::string_view s);

// The pin of the first certificate: "no certificate" for none, the parser's error for a
// first certificate that does not parse.
result<std::string> pinOfCertificates(std::span<const derCertificate> certs);

// Accepts the certificates when their pin equals `pin` (compared in constant time);
// "phone identity changed" (errorKind::pinMismatch) otherwise.
result<void> verifyPhoneKey(std::string_view pin, std::span<const derCertificate> certs);

// The check of a pairing: accepts the certificates when their pin equals `pin`
// (compared in constant time); no certificate, one that does not parse or another pin
// all fail with `message` (errorKind::pinMismatch).
result<void> requirePairingPin(std::string_view pin, std::span<const derCertificate> certs, const char* message);

// The pin table of "keys.json": address text to pin. Content that does not parse as a
// JSON object of strings counts as empty; entries whose address is not canonical
// address text or whose pin is not 64 hex digits are dropped, and pins are lower-cased.
// `whole` tells whether every entry was kept: a rewrite of a file that is not whole
// loses part of it.
struct pinFile {
    std::map<std::string, std::string> pins;
    bool whole = true;
};
pinFile decodePinFile(std::string_view content);
std::string encodePinFile(const std::map<std::string, std::string>& pins);

}  // namespace pelmora
