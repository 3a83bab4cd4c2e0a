// The sign command: signs an existing, completed archive with a certificate from the user's
// store, as a transaction over "manifest.toml", "manifest.toml.p7s" and "MANIFEST.sha256" that
// puts all three back byte for byte when any step fails.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/checksum_guard.h"
#include "archive/signature_check.h"
#include "commands/options.h"

namespace ovl::commands {

// The steps of the transaction, in order; tests replace one to make it fail.
struct SignSteps {
    std::function<void(const std::filesystem::path& manifest, const std::string& text)> writeManifest;
    // Signs `manifest`, the bytes writeManifest wrote.
    std::function<void(const std::filesystem::path& archiveDir, const std::string& fingerprint,
                       const std::string& manifest)>
        writeSignature;
    std::function<void(const std::filesystem::path& archiveDir, const archive::ChecksumGuard& guard)>
        rebuildChecksumList;
    std::function<archive::SignatureCheck(const std::filesystem::path& archiveDir,
                                          const std::vector<std::string>& trusted)>
        checkSignature;
    std::function<void(const std::filesystem::path& archiveDir, const archive::SignatureCheck& check)> report;
};

// The real steps: the atomic writer, signManifestBytes, replaceChecksumList, checkManifestSignature
// and the porcelain "result" event.
SignSteps defaultSignSteps();

// Everything of "sign" after its options: the manifest must read, the survival documents pass
// their preflight, the store must hold the certificate, every chunk matches its manifest record
// and every other listed file but the manifest and the signature its listed bytes, the patch of
// [signature] must succeed (nothing is changed up to here), then the transaction runs; it ends
// with the manifest read back as the reader sees it, which must declare the new signature. The
// manifest is read once, after the door: the bytes parsed are those patched and signed and those
// a roll-back puts back, as the list's are the bytes its guard read.
// Returns 0; throws the error of the failed step after a complete roll-back, or "signing failed:
// ...; exact rollback also failed; ..." naming each file that could not be put back.
int signArchive(const std::filesystem::path& archiveDir, const std::string& fingerprintText, const SignSteps& steps);

// "sign <archive-dir> --cert <fingerprint>"; returns 0, throws ToolError.
int cmdSign(const Args& args);

// The option words sign accepts, read from the table its parser uses.
std::vector<std::string_view> signOptionWords();

}  // namespace ovl::commands
