#pragma once
// Certificates as the tests read them, with OpenSSL calls of their own rather than the
// code under test: the DER bytes of a PEM certificate, and the pin of the certificate a
// TLS peer presented (the SHA-256 of its DER SubjectPublicKeyInfo, lower-case hex).

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace pelmora::testing {

// Throws when `pem` holds no certificate.
std::vector<std::uint8_t> derOfPem(const std::string& pem);

// Empty when the peer presented no certificate.
std::string presentedPin(const SSL* ssl);

}  // namespace pelmora::testing
