#pragma once
// The simulated phone's TLS identity: an ECDSA P-256 key and a self-signed certificate
// kept as "key.pem" (mode 0600) and "cert.pem" in a folder, made on first use and
// reused afterwards so that the phone's pin stays the same. Plain functions; safe from
// any thread as long as two callers do not share a folder.

#include <string>

#include "core/base/error.h"

namespace pelmora::phonesim {

struct identity {
    std::string keyPem;   // secret: cleared by whoever is done with it
    std::string certPem;
    std::string pin;      // 64 lower-case hex digits
};

// Loads the pair from `dir`, or makes and stores a new one when the folder holds
// neither file or `rotate` asks for a new key. A folder with only one of the files, a
// file that does not parse, or a key that does not belong to the certificate is an
// error: silently making a new key would change the phone's identity.
result<identity> loadOrMakeIdentity(const std::string& dir, bool rotate);

// SHA-256 of the DER SubjectPublicKeyInfo of the first certificate in `certPem`, as
// lower-case hex.
result<std::string> pinOfCertificatePem(const std::string& certPem);

}  // namespace pelmora::phonesim
