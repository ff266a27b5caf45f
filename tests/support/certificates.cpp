/*
 * Two independent helpers that take one X509, have OpenSSL encode it or its public key as DER, and
 * copy or hash the bytes before freeing OpenSSL's buffer.
 */
#include "tests/support/certificates.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/base/random.h"

namespace pelmora::testing {

std::vector<std::uint8_t> derOfPem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    // Reads the first certificate only; later ones in `pem` are ignored.
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert) throw std::runtime_error("no certificate in the PEM text");
    unsigned char* der = nullptr;
    // Because `der` is null, OpenSSL allocates the buffer itself, hence the copy and the
    // OPENSSL_free.
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) throw std::runtime_error("certificate does not encode");
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::string presentedPin(const SSL* ssl) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), &X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    // Only the key part is hashed, so a certificate reissued with the same key keeps its pin. The
    // 32 digest bytes become 64 hex digits.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (length <= 0) return {};
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), &size, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return hexEncode(digest);
}

}  // namespace pelmora::testing
