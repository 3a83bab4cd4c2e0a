/*
 * Computes certificate fingerprints and uses them to pick one certificate out of the store folder.
 * The wanted text is normalized once, its length selects the hash, and each certificate's
 * fingerprint is computed afresh for the comparison. Exactly one match is accepted; none or
 * several end in an exception.
 */
#include "archive/signing_certificate.h"

#include <cerrno>
#include <vector>

#include "archive/certificate_fingerprint.h"
#include "base/tool_error.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/openssl_failure.h"
#include "platform/system_failure.h"

namespace ovl::archive {
namespace {

std::string fingerprint(const platform::Certificate& certificate, core::HashAlgorithm algorithm,
                        std::string_view operation) {
    const std::vector<std::uint8_t> der = certificate.der();
    // An empty encoding signals failure and must stop here, since hashing zero bytes would still
    // give a well-formed fingerprint that belongs to no certificate.
    if (der.empty()) throw ToolError(platform::describeOpenSslFailure(operation, "the certificate cannot be encoded"));
    core::Digest digest(algorithm);
    digest.update(der.data(), der.size());
    return digest.finishHex();
}

}  // namespace

std::string certificateSha1Fingerprint(const platform::Certificate& certificate) {
    return fingerprint(certificate, core::HashAlgorithm::SHA1, "reading certificate SHA-1 fingerprint");
}

std::string certificateSha256Fingerprint(const platform::Certificate& certificate) {
    return fingerprint(certificate, core::HashAlgorithm::SHA256, "computing certificate SHA-256 fingerprint");
}

platform::Certificate findSigningCertificate(std::string_view fingerprintText) {
    // Normalizing comes before the store is read, so a malformed fingerprint is reported whatever
    // state the folder is in.
    const std::string wanted = normalizeFingerprint(fingerprintText);
    const std::filesystem::path folder = platform::certificateStoreDirectory();
    // The certificate folder stands where a Windows host has its CurrentUser\My store.
    const std::string store = "the certificate folder " + core::pathToUtf8(folder);
    platform::CertificateStoreContents contents;
    const int error = platform::readCertificateStore(folder, contents);
    if (error != 0) throw ToolError(platform::describeSystemFailure("opening " + store, error));
    // Skipped files do not end the search. If the wanted certificate was in one of them, this
    // warning is the only hint behind the later "no certificate" error.
    for (const std::string& skipped : contents.skipped) {
        core::logWarn("certificate store " + core::pathToUtf8(folder) + ": skipped " + skipped);
    }

    // 40 hex digits are the 20 bytes of a SHA-1; any other length is compared as SHA-256.
    const bool sha1 = wanted.size() == 40;
    platform::Certificate found;
    int matches = 0;
    for (platform::Certificate& certificate : contents.certificates) {
        const std::string print =
            sha1 ? certificateSha1Fingerprint(certificate) : certificateSha256Fingerprint(certificate);
        if (print != wanted) continue;
        // The first match is moved out, but the loop runs on to count further ones, so that a
        // duplicate is refused instead of the choice depending on store order.
        if (++matches == 1) found = std::move(certificate);
    }
    if (matches == 0) throw ToolError("no certificate with fingerprint " + wanted + " exists in " + store);
    if (matches > 1) throw ToolError("more than one certificate in " + store + " has fingerprint " + wanted);
    return found;
}

}  // namespace ovl::archive
