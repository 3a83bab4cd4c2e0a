// Finding the signing certificate in the current user's certificate store by fingerprint, and
// the two fingerprints of a certificate.
#pragma once

#include <string>
#include <string_view>

#include "platform/certificate_store.h"

namespace ovl::archive {

// SHA-1 and SHA-256 of the certificate's DER encoding as lower-case hex. Throw ToolError
// "reading certificate SHA-1 fingerprint failed ..." or "computing certificate SHA-256
// fingerprint failed ..." when the certificate cannot be encoded.
std::string certificateSha1Fingerprint(const platform::Certificate& certificate);
std::string certificateSha256Fingerprint(const platform::Certificate& certificate);

// The one certificate of the store whose SHA-1 (40 digits) or SHA-256 (64 digits) fingerprint
// is the given one, with its private key when the store holds it. Validity dates, key usage and
// the key's presence are not looked at. Throws ToolError, where <store> is "the certificate
// folder " + its path: the fingerprint's errors; "opening <store> failed (errno N): ..."; "no
// certificate with fingerprint " + fingerprint + " exists in <store>"; "more than one certificate
// in <store> has fingerprint " + fingerprint. Store files that hold nothing usable are logged as
// warnings.
platform::Certificate findSigningCertificate(std::string_view fingerprintText);

}  // namespace ovl::archive
