/*
 * Produces a key, its certificate and the pin computed from that certificate, either by reading a
 * folder or by building a new pair in memory and writing it there. Both paths take the pin from
 * the same hash of the certificate's public key, and the pin itself is not stored. Failures travel
 * back as result values, and OpenSSL's per-thread error queue is turned into text and emptied on
 * the way. On success the private key text passes to the caller inside the returned identity.
 */
#include "tools/phone-sim/sim_identity.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/base/fs.h"
#include "core/base/random.h"
#include "core/storage/atomic_file.h"

namespace pelmora::phonesim {

namespace {

constexpr const char* keyFile = "key.pem";
constexpr const char* certFile = "cert.pem";
constexpr const char* commonName = "Pelmora Phone Sim";
// 315,360,000 seconds, which still fits a 32-bit long. Leap days are not counted, so the end falls
// a few days short of ten calendar years.
constexpr long validitySeconds = 10L * 365 * 24 * 3600;

struct freeKey {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct freeCert {
    void operator()(X509* p) const { X509_free(p); }
};
struct freeBio {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct freeBignum {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeKey>;
using certPtr = std::unique_ptr<X509, freeCert>;
using bioPtr = std::unique_ptr<BIO, freeBio>;

// The newest OpenSSL error of this thread behind the operation's name.
error sslError(const std::string& op) {
    const unsigned long code = ERR_get_error();
    // Drops whatever else is queued, so that a later failure on this thread does not report an
    // entry left over from this one.
    ERR_clear_error();
    if (code == 0) return error(op + " failed");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return error(op + ": " + text);
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer and dies with it, hence the copy into a string.
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bioPtr readOnlyBio(const std::string& text) {
    // The BIO reads the caller's bytes in place without copying them, so `text` must outlive it
    // and stay unchanged while it is read.
    return bioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

result<certPtr> parseCertificate(const std::string& pem) {
    auto bio = readOnlyBio(pem);
    certPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return std::unexpected(sslError(std::string("parse ") + certFile));
    return cert;
}

// Only the public key is hashed, not the whole certificate: a new certificate for the same key
// would keep the pin. The 32 digest bytes become 64 hex digits.
result<std::string> pinOf(X509* cert) {
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509_PUBKEY allocates the buffer itself, and it must go back through
    // OPENSSL_free.
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0) return std::unexpected(sslError("encode public key"));
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    const int done = EVP_Digest(der, static_cast<std::size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
    // Freed before the digest result is checked, so both outcomes release the buffer.
    OPENSSL_free(der);
    if (done != 1) return std::unexpected(sslError("hash public key"));
    return hexEncode(std::span<const std::uint8_t>(digest, digestLen));
}

result<identity> makeIdentity() {
    keyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::unexpected(sslError("generate key"));

    certPtr cert(X509_new());
    if (!cert) return std::unexpected(sslError("new certificate"));
    std::uint8_t serial[16];
    randomBytes(serial);
    serial[0] &= 0x7f;  // a positive serial number
    // BN_bin2bn reads big-endian, so serial[0] is the top byte and holds the sign bit of the
    // encoded integer: a random 0xC5 there has become 0x45.
    std::unique_ptr<BIGNUM, freeBignum> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    // Points into the certificate, which keeps ownership; the entry added through it lands
    // directly in the subject.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The chain stops at the first failing step. The common name must be added before the subject
    // is copied to the issuer, which makes the two equal, and signing comes last because the
    // signature covers all the other fields. X509_sign returns the signature's length, hence `>
    // 0`. The start lies an hour back, so a peer whose clock runs slightly behind still accepts
    // the certificate.
    const bool built =
        X509_set_version(cert.get(), X509_VERSION_3) == 1 && serialNumber &&
        BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), validitySeconds) != nullptr &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!built) return std::unexpected(sslError("build certificate"));

    bioPtr keyOut(BIO_new(BIO_s_mem()));
    bioPtr certOut(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written as unencrypted PEM and loads again without a
    // passphrase.
    if (!keyOut || !certOut ||
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certOut.get(), cert.get()) != 1) {
        return std::unexpected(sslError("encode key"));
    }
    auto pin = pinOf(cert.get());
    if (!pin) return std::unexpected(pin.error());
    identity id{bioText(keyOut.get()), bioText(certOut.get()), std::move(*pin)};
    // The memory BIO still holds the key text; clear it before it is freed.
    char* data = nullptr;
    if (const long n = BIO_get_mem_data(keyOut.get(), &data); n > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(n));
    return id;
}

// A PEM key or certificate is a few kilobytes.
constexpr std::size_t maxPemBytes = 64 * 1024;

// The whole file, or nothing when it does not exist.
result<std::optional<std::string>> readFileIfPresent(const std::string& path) {
    auto bytes = readFileAll(path, maxPemBytes);
    if (!bytes) {
        // Only a missing file counts as absent. Any other read error is passed on, so an
        // unreadable key is not mistaken for an empty folder and replaced.
        if (bytes.error().is(errorKind::notFound)) return std::optional<std::string>();
        return std::unexpected(bytes.error());
    }
    std::string text(bytes->begin(), bytes->end());
    // The bytes may be the private key; only the string copy lives on.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::optional<std::string>(std::move(text));
}

result<identity> makeAndStore(const std::string& dir) {
    auto id = makeIdentity();
    if (!id) return id;
    // The key first: a crash between the two renames leaves a key that does not match
    // the certificate, which the next start reports instead of serving a wrong pin.
    if (auto r = writeFileAtomic(joinPath(dir, keyFile), id->keyPem, 0600); !r) return std::unexpected(r.error());
    // If this write fails, the new key is already in place. The next load then finds a lone key or
    // one that does not match the old certificate, and reports it.
    if (auto r = writeFileAtomic(joinPath(dir, certFile), id->certPem, 0644); !r) return std::unexpected(r.error());
    return id;
}

}  // namespace

result<std::string> pinOfCertificatePem(const std::string& certPem) {
    auto cert = parseCertificate(certPem);
    if (!cert) return std::unexpected(cert.error());
    return pinOf(cert->get());
}

result<identity> loadOrMakeIdentity(const std::string& dir, bool rotate) {
    if (dir.empty()) return std::unexpected(error("no key folder given"));
    if (auto r = makeDirs(dir, 0700); !r) return std::unexpected(r.error());
    // Rotation returns before anything is read, so it also replaces a half or damaged pair, as the
    // error texts below advise.
    if (rotate) return makeAndStore(dir);

    const std::string keyPath = joinPath(dir, keyFile);
    const std::string certPath = joinPath(dir, certFile);
    // Two layers: the result tells whether reading worked, the optional inside whether the file
    // exists.
    auto keyText = readFileIfPresent(keyPath);
    if (!keyText) return std::unexpected(keyText.error());
    auto certText = readFileIfPresent(certPath);
    if (!certText) {
        if (*keyText) OPENSSL_cleanse((*keyText)->data(), (*keyText)->size());
        return std::unexpected(certText.error());
    }
    if (!*keyText && !*certText) return makeAndStore(dir);
    identity id;
    if (*keyText) id.keyPem = std::move(**keyText);
    if (*certText) id.certPem = std::move(**certText);
    // The texts are moved into `id` before any check, so this one helper can wipe the key on each
    // failure that follows.
    auto failWith = [&](error e) -> result<identity> {
        OPENSSL_cleanse(id.keyPem.data(), id.keyPem.size());
        return std::unexpected(std::move(e));
    };
    // Moving the string out leaves the optional engaged, so these tests still tell which files
    // existed.
    if (!*keyText || !*certText) {
        return failWith(error(dir + " holds only one of " + keyFile + " and " + certFile +
                              "; rotate the key to make a new pair"));
    }

    auto cert = parseCertificate(id.certPem);
    if (!cert) return failWith(cert.error());
    auto bio = readOnlyBio(id.keyPem);
    keyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return failWith(sslError(std::string("parse ") + keyFile));
    if (X509_check_private_key(cert->get(), key.get()) != 1) {
        // The message is written here, not taken from OpenSSL, so the entries of the failed check
        // are discarded by hand.
        ERR_clear_error();
        return failWith(error(std::string(keyFile) + " does not belong to " + certFile +
                              "; rotate the key to make a new pair"));
    }
    auto pin = pinOf(cert->get());
    if (!pin) return failWith(pin.error());
    id.pin = std::move(*pin);
    return id;
}

}  // namespace pelmora::phonesim
