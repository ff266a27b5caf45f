/*
 * Turns the certificates a phone presents into a pin, compares pins, and reads and writes the
 * stored pin table. Both checks derive the presented pin through pinOfCertificates and compare the
 * text with constantTimeEqual; they differ in what they report when no pin can be derived.
 * Decoding a pin file never fails outright: what cannot be kept is left out and recorded in
 * `whole`.
 */
#include "core/devices/pins.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "core/base/ip.h"
#include "core/base/json.h"
#include "core/base/json_decode.h"
#include "core/base/random.h"
#include "core/base/text.h"

namespace pelmora {

namespace {

// Takes the earliest error in OpenSSL's queue for this thread, then empties the queue so that a
// later failure cannot report a leftover. An empty queue or a code without a reason string gives
// the generic text.
error parserError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return error(std::string("x509: ") + (reason ? toLower(reason) : "malformed certificate"));
}

}  // namespace

bool isPin(std::string_view s) {
    if (s.size() != pinDigits) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

result<std::string> pinOfCertificates(std::span<const derCertificate> certs) {
    if (certs.empty() || certs.front().empty()) return std::unexpected(error(noCertificateMessage));
    const auto& der = certs.front();
    const unsigned char* p = der.data();
    // d2i_X509 moves the pointer it is given past what it has read, so it gets the copy `p`.
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                     &X509_free);
    if (!cert) return std::unexpected(parserError());
    // Starting from null makes OpenSSL allocate the buffer, which this function then owns.
    unsigned char* spki = nullptr;
    const int spkiLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (spkiLength <= 0) return std::unexpected(parserError());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const int hashed = EVP_Digest(spki, static_cast<std::size_t>(spkiLength), digest, &digestLength,
                                  EVP_sha256(), nullptr);
    // Released before the hash result is tested, so the failure path frees it too.
    OPENSSL_free(spki);
    if (!hashed) return std::unexpected(error("sha256 failed"));
    return hexEncode(std::span<const std::uint8_t>(digest, digestLength));
}

result<void> verifyPhoneKey(std::string_view pin, std::span<const derCertificate> certs) {
    if (certs.empty()) return std::unexpected(error(noCertificateMessage));
    auto presented = pinOfCertificates(certs);
    if (!presented) return std::unexpected(presented.error());
    if (!constantTimeEqual(*presented, pin))
        return std::unexpected(error(identityChangedMessage, errorKind::pinMismatch));
    return ok();
}

result<void> requirePairingPin(std::string_view pin, std::span<const derCertificate> certs, const char* message) {
    auto presented = pinOfCertificates(certs);
    // A parse error is folded into the same message and kind as a wrong pin, where verifyPhoneKey
    // passes it on.
    if (!presented || !constantTimeEqual(*presented, pin)) return std::unexpected(error(message, errorKind::pinMismatch));
    return ok();
}

pinFile decodePinFile(std::string_view content) {
    std::map<std::string, std::string> raw;
    auto decoded = decodeRecord(content, [&](const boost::json::object& o) -> result<void> {
        for (const auto& member : o) {
            // One value that is not a string fails the whole decode and leaves the table empty,
            // unlike a bad address or pin, which costs only its own entry.
            if (!member.value().is_string()) return std::unexpected(error("pin is not a string"));
            raw[std::string(member.key())] = std::string(member.value().get_string());
        }
        return ok();
    });
    pinFile file;
    if (!decoded) {
        file.whole = false;
        return file;
    }
    for (auto& [address, pin] : raw) {
        auto canonical = canonicalIP(address);
        std::string lower = toLower(pin);
        // The address must already be canonical, while the pin is judged after lower-casing: a pin
        // of 64 digits "A" is kept as 64 "a" and `whole` stays true.
        if (!canonical || *canonical != address || !isPin(lower)) {
            file.whole = false;
            continue;
        }
        file.pins.emplace(address, std::move(lower));
    }
    return file;
}

std::string encodePinFile(const std::map<std::string, std::string>& pins) { return encodeStringMap(pins); }

}  // namespace pelmora
