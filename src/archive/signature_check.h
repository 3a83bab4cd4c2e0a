// The verdict on an archive's detached manifest signature, and whether the manifest's own
// [signature] declaration agrees with it. Trust is never inferred from certificate chains: a
// signer is trusted only when its SHA-1 or SHA-256 fingerprint is in a list the caller gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::archive {

// 0 unsigned, 1 valid-untrusted, 2 trusted, 3 invalid (any other value is named "invalid").
using SignatureStatus = std::int32_t;
inline constexpr SignatureStatus kSignatureUnsigned = 0;
inline constexpr SignatureStatus kSignatureValidUntrusted = 1;
inline constexpr SignatureStatus kSignatureTrusted = 2;
inline constexpr SignatureStatus kSignatureInvalid = 3;

struct SignatureCheck {
    SignatureStatus status = kSignatureUnsigned;
    std::string signer;             // the signer certificate's display name (statuses 1 and 2)
    std::string sha1Fingerprint;    // 40 lower-case hex digits (statuses 1 and 2)
    std::string sha256Fingerprint;  // 64 lower-case hex digits (statuses 1 and 2)
    std::string message;            // one sentence explaining the verdict
};

// "unsigned", "valid-untrusted", "trusted" or "invalid".
std::string_view signatureStatusName(SignatureStatus status);

// Checks "manifest.toml.p7s" over the exact bytes of "manifest.toml". Every verdict, invalid
// included, is returned; throws ToolError only when a file cannot be inspected or read, when
// the signer's fingerprints cannot be computed, or when a trusted entry is malformed.
SignatureCheck checkManifestSignature(const std::filesystem::path& archiveDir, const std::vector<std::string>& trusted);

// False for an empty list; otherwise true as soon as an entry (normalized; a malformed one
// throws) equals either fingerprint.
bool isTrustedSigner(std::string_view sha1Fingerprint, std::string_view sha256Fingerprint,
                     const std::vector<std::string>& trusted);

// Returns when the manifest declares nothing (all three values empty) or its declaration agrees
// with the check; throws ToolError naming the disagreement otherwise.
void checkSignatureDeclaration(std::string_view scheme, std::string_view file, std::string_view signerFingerprint,
                               const SignatureCheck& check);

}  // namespace ovl::archive
