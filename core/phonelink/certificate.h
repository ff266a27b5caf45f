#pragma once
// A certificate as a phone presents it during the TLS handshake. The phone link hands
// the presented chain to a hook; what the chain must match (a pin) is decided above it.

#include <cstdint>
#include <vector>

namespace pelmora {

// One certificate as the phone sent it, DER-encoded.
using derCertificate = std::vector<std::uint8_t>;

// The hook's verdict on a handshake in which the phone presented no certificate.
inline constexpr const char* noCertificateMessage = "no certificate";

}  // namespace pelmora
