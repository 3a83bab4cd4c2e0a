/*
 * Signs manifest bytes and stores the signature beside them. Both entry points lead into signBytes
 * and differ only in where the bytes come from: one reads the archive's file, the other takes them
 * from its caller. The signature covers the bytes exactly as they stand, so the [signature] table
 * must already be in the manifest when signing starts; adding it later would invalidate the
 * result.
 */
#include "archive/manifest_signing.h"

#include <span>
#include <vector>

#include "archive/archive_manifest.h"
#include "archive/cms_file_read.h"
#include "archive/manifest_signature_table.h"
#include "archive/signing_certificate.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "platform/cms_signature.h"

namespace ovl::archive {

namespace {

void signBytes(const std::filesystem::path& archiveDir, std::string_view fingerprintText,
               std::span<const std::uint8_t> manifest) {
    // The certificate is looked up before anything is signed or written, so a fingerprint without
    // a usable match leaves the archive folder as it was.
    const platform::Certificate certificate = findSigningCertificate(fingerprintText);
    const std::vector<std::uint8_t> signature = platform::signDetachedCms(
        certificate, manifest, "creating detached CMS signature (certificate may lack an accessible private key)",
        "creating detached CMS signature");
    // Checked before the write, since an empty result would otherwise replace an earlier signature
    // file.
    if (signature.empty()) throw ToolError("OpenSSL returned an empty detached CMS signature");
    core::writeFileAtomically(archiveDir / kDetachedSignatureFileName, signature.data(), signature.size(),
                              "detached manifest signature");
}

}  // namespace

void signManifest(const std::filesystem::path& archiveDir, std::string_view fingerprintText) {
    // Whatever the read returns lives until this whole call expression ends, so the span that
    // signBytes receives stays valid throughout.
    signBytes(archiveDir, fingerprintText, readOwnFileForCms(archiveDir, kManifestFileName));
}

void signManifestBytes(const std::filesystem::path& archiveDir, std::string_view fingerprintText,
                       std::string_view manifest) {
    // Views the caller's characters as bytes without a copy, so they must stay unchanged until the
    // call returns.
    signBytes(archiveDir, fingerprintText,
              std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()));
}

}  // namespace ovl::archive
