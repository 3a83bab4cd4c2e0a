/*
 * Reaches a verdict on an archive's detached signature and compares it with what the manifest
 * declares about itself. The check runs from file presence through CMS verification to the
 * signer's fingerprints, and returns at the first step that settles the status. Its result is then
 * handed to the declaration check, which reads the status, message and fingerprints and opens no
 * file itself. An invalid signature is therefore an ordinary result in the first stage and becomes
 * an exception only in the second, when the manifest declares a signature.
 */
#include "archive/signature_check.h"

#include <system_error>

#include "archive/archive_manifest.h"
#include "archive/certificate_fingerprint.h"
#include "archive/cms_file_read.h"
#include "archive/manifest_signature_table.h"
#include "archive/signing_certificate.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/cms_signature.h"

namespace ovl::archive {

std::string_view signatureStatusName(SignatureStatus status) {
    switch (status) {
        case kSignatureUnsigned:
            return "unsigned";
        case kSignatureValidUntrusted:
            return "valid-untrusted";
        case kSignatureTrusted:
            return "trusted";
        default:
            return "invalid";
    }
}

SignatureCheck checkManifestSignature(const std::filesystem::path& archiveDir,
                                      const std::vector<std::string>& trusted) {
    SignatureCheck check;
    const std::filesystem::path signaturePath = archiveDir / kDetachedSignatureFileName;
    const std::filesystem::path manifestPath = archiveDir / kManifestFileName;
    std::error_code error;
    // The signature is looked for before the manifest, so an archive with neither file is reported
    // as unsigned, not invalid. A false answer means absence only while the error code is clear;
    // with it set, the path could not be inspected.
    if (!core::pathExists(signaturePath, error)) {
        if (error) throw ToolError("failed to inspect detached signature: " + error.message());
        check.status = kSignatureUnsigned;
        check.message = "No manifest.toml.p7s detached signature is present.";
        return check;
    }
    if (!core::pathExists(manifestPath, error)) {
        if (error) throw ToolError("failed to inspect manifest.toml: " + error.message());
        check.status = kSignatureInvalid;
        check.message = "A detached signature is present but manifest.toml is missing.";
        return check;
    }
    // The bytes go to the verifier as read, without parsing or rewriting, because a detached
    // signature covers the exact content and even a changed line ending would break it.
    const std::vector<std::uint8_t> manifest = readOwnFileForCms(archiveDir, kManifestFileName);
    const std::vector<std::uint8_t> signature = readFileForCms(signaturePath);
    if (signature.empty()) {
        check.status = kSignatureInvalid;
        check.message = "manifest.toml.p7s is empty.";
        return check;
    }
    const platform::CmsVerification verification =
        platform::verifyDetachedCms(signature, manifest, "verifying detached CMS signature");
    if (!verification.verified) {
        check.status = kSignatureInvalid;
        // The verifier's own reason becomes the message, which checkSignatureDeclaration later
        // appends to its exception text.
        check.message = verification.failure;
        return check;
    }
    // Without a certificate there is nothing to fingerprint, so neither the trusted list nor a
    // declaration could be compared; the result is invalid even though the signature verified.
    if (!verification.signer.isOpen()) {
        check.status = kSignatureInvalid;
        check.message = "The CMS signature verified without exposing a signer certificate.";
        return check;
    }
    const std::string sha1 = certificateSha1Fingerprint(verification.signer);
    const std::string sha256 = certificateSha256Fingerprint(verification.signer);
    // Entries of the list are first looked at here, so a malformed one goes unnoticed for an
    // archive that is unsigned or whose signature fails.
    const bool isTrusted = isTrustedSigner(sha1, sha256, trusted);
    check.signer = verification.signer.displayName();
    check.sha1Fingerprint = sha1;
    check.sha256Fingerprint = sha256;
    if (isTrusted) {
        check.status = kSignatureTrusted;
        check.message =
            "The exact manifest.toml bytes have a valid CMS signature and the signer fingerprint matched the explicit "
            "trusted list.";
    } else {
        check.status = kSignatureValidUntrusted;
        check.message =
            "The exact manifest.toml bytes have a valid CMS signature, but the signer fingerprint was not in the "
            "explicit trusted list. No certificate-chain trust was inferred.";
    }
    return check;
}

// Only the list entries are normalized; both fingerprints must already be in that form. The search
// stops at the first match, so a malformed entry throws when it stands before the matching one and
// is not reached when it stands after it.
bool isTrustedSigner(std::string_view sha1Fingerprint, std::string_view sha256Fingerprint,
                     const std::vector<std::string>& trusted) {
    for (const std::string& entry : trusted) {
        const std::string normalized = normalizeFingerprint(entry);
        if (normalized == sha1Fingerprint || normalized == sha256Fingerprint) return true;
    }
    return false;
}

void checkSignatureDeclaration(std::string_view scheme, std::string_view file, std::string_view signerFingerprint,
                               const SignatureCheck& check) {
    // One filled value is enough to count as a declaration, and then all three must hold: a
    // fingerprint given without a scheme fails on the scheme.
    if (scheme.empty() && file.empty() && signerFingerprint.empty()) return;
    if (scheme != kSignatureScheme) throw ToolError("manifest declares an unsupported signature scheme");
    if (file != kDetachedSignatureFileName) throw ToolError("manifest declares an invalid detached signature file");
    if (signerFingerprint.empty()) throw ToolError("manifest signature declaration has no signer fingerprint");
    // Tested ahead of the general status test so that a missing file gets its own message.
    if (check.status == kSignatureUnsigned) {
        throw ToolError("manifest declares a detached signature, but manifest.toml.p7s is missing");
    }
    // Being absent from the trusted list is no disagreement, so both valid statuses pass. This
    // must precede the fingerprint comparison, because the check fills in the fingerprints only
    // for these two.
    if (check.status != kSignatureValidUntrusted && check.status != kSignatureTrusted) {
        throw ToolError("manifest signature is invalid: " + check.message);
    }
    // The declaration may use either hash and need not be written in normalized form; matching one
    // of the two fingerprints is enough.
    const std::string declared = normalizeFingerprint(signerFingerprint);
    if (declared != check.sha1Fingerprint && declared != check.sha256Fingerprint) {
        throw ToolError("manifest signer fingerprint does not match the certificate in manifest.toml.p7s");
    }
}

}  // namespace ovl::archive
