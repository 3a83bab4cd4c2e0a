#include "commands/sign.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "archive/archive_folder_check.h"
#include "archive/archive_folder_lock.h"
#include "archive/archive_guides.h"
#include "archive/archive_manifest.h"
#include "archive/archive_own_files.h"
#include "archive/certificate_fingerprint.h"
#include "archive/checksum_list.h"
#include "archive/checksum_list_text.h"
#include "archive/file_snapshot.h"
#include "archive/listed_files_check.h"
#include "archive/manifest_reader.h"
#include "archive/manifest_signature_table.h"
#include "archive/manifest_signing.h"
#include "archive/signing_certificate.h"
#include "base/tool_error.h"
#include "commands/info.h"
#include "commands/option_table.h"
#include "core/atomic_file.h"
#include "core/console_output.h"
#include "core/control.h"
#include "core/inherited_ownership.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "integrity/archive_verification.h"

namespace ovl::commands {

namespace {

// A detached signature is a few kilobytes; a larger one is kept for no roll-back.
constexpr std::uint64_t kMaxKeptSignatureBytes = std::uint64_t{16} << 20;

// The rebuilt list vouches for every file it names, so nothing may be damaged beforehand: each
// chunk must match its manifest record and every other listed file sign does not rewrite its
// listed bytes. Nor may the list have to leave out a file of another account's: a signed archive
// must verify, and the transaction would only be undone.
void requireNothingToBless(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest) {
    archive::refuseForeignFiles(archiveDir);
    for (const archive::ChunkRecord& chunk : manifest.chunks) {
        core::throwIfCancelled("chunk hash check");
        std::string reason;
        if (!integrity::verifyChunkFile(archiveDir, chunk, reason)) {
            throw ToolError("refusing to replace MANIFEST.sha256 because " + reason);
        }
    }
    archive::requireListedFilesUnchanged(archiveDir, [&manifest](std::string_view listed) {
        if (listed == archive::kManifestFileName || listed == archive::kDetachedSignatureFileName) return true;
        return std::any_of(manifest.chunks.begin(), manifest.chunks.end(),
                           [listed](const archive::ChunkRecord& chunk) { return listed == chunk.filename; });
    });
}

// The patch keeps every byte around the values it sets, so the manifest is read back the way
// signature and verify read it: a trailing comment the reader takes into a value, or a header
// it does not take as [signature], would leave a signed archive that declares something else.
void requireReadsAsSigned(const std::filesystem::path& archiveDir, const archive::SignatureCheck& check) {
    const archive::ManifestSignature declared = archive::readManifest(archiveDir).signature;
    try {
        if (declared.scheme.empty() && declared.file.empty() && declared.signer_fingerprint.empty()) {
            throw ToolError("manifest declares no signature");
        }
        archive::checkSignatureDeclaration(declared.scheme, declared.file, declared.signer_fingerprint, check);
    } catch (const ToolError& e) {
        throw ToolError(std::string("signed manifest.toml does not read back as signed: ") + e.what());
    }
}

}  // namespace

SignSteps defaultSignSteps() {
    SignSteps steps;
    steps.writeManifest = [](const std::filesystem::path& manifest, const std::string& text) {
        core::writeStringAtomically(manifest, text, "signing transaction file");
    };
    steps.writeSignature = [](const std::filesystem::path& dir, const std::string& fingerprint,
                              const std::string& manifest) { archive::signManifestBytes(dir, fingerprint, manifest); };
    steps.rebuildChecksumList = [](const std::filesystem::path& dir, const archive::ChecksumGuard& guard) {
        archive::replaceChecksumList(dir, guard);
    };
    steps.checkSignature = [](const std::filesystem::path& dir, const std::vector<std::string>& trusted) {
        return archive::checkManifestSignature(dir, trusted);
    };
    steps.report = [](const std::filesystem::path& dir, const archive::SignatureCheck& check) {
        if (!core::porcelainMode()) {
            core::writeStandardOutput("archive=" + core::escapeControlCharacters(core::pathToUtf8(dir)) +
                                      " signature=trusted signer_sha256=" + check.sha256Fingerprint + "\n");
            return;
        }
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "sign");
        core::appendStringField(event, "archive", core::pathToUtf8(dir));
        core::appendStringField(event, "signature", "trusted");
        core::appendStringField(event, "signer_sha1", check.sha1Fingerprint);
        core::appendStringField(event, "signer_sha256", check.sha256Fingerprint);
        core::emitEvent(event);
    };
    return steps;
}

int signArchive(const std::filesystem::path& archiveDir, const std::string& fingerprintText, const SignSteps& steps) {
    const std::string fingerprint = archive::normalizeFingerprint(fingerprintText);
    archive::requireArchiveFolder(archiveDir);
    const archive::ArchiveFolderLock held(archiveDir);
    const std::string prior = archive::readManifestText(archiveDir);
    const archive::ArchiveManifest manifest = archive::parseManifestFile(prior, archiveDir);
    const core::ArchiveOwnershipScope ownership(archiveDir);
    const archive::ChecksumGuard guard = archive::preflightSurvivalDocuments(archiveDir);
    // A certificate that is not in the store is named now, before the chunks are hashed and
    // before the transaction writes anything.
    archive::findSigningCertificate(fingerprint);
    requireNothingToBless(archiveDir, manifest);

    // What a roll-back puts back is what this command read and checked, never what stands at a
    // name by now: an account that may rename entries in the folder could have put its own there.
    const std::filesystem::path manifestPath = archiveDir / archive::kManifestFileName;
    const std::array<archive::FileSnapshot, 3> snapshots = {
        archive::snapshotOfBytes(manifestPath, prior),
        archive::snapshotOwnFile(archiveDir, archive::kDetachedSignatureFileName, kMaxKeptSignatureBytes),
        archive::snapshotOfBytes(archiveDir / archive::kChecksumListName, guard.priorList)};
    const std::string patched = archive::patchManifestSignatureTable(prior, fingerprint);

    try {
        steps.writeManifest(manifestPath, patched);
        steps.writeSignature(archiveDir, fingerprint, patched);
        steps.rebuildChecksumList(archiveDir, guard);
        const archive::SignatureCheck check = steps.checkSignature(archiveDir, {fingerprint});
        if (check.status != archive::kSignatureTrusted) {
            throw ToolError("new detached signature did not verify: " + check.message);
        }
        requireReadsAsSigned(archiveDir, check);
        steps.report(archiveDir, check);
        return 0;
    } catch (...) {
        const std::exception_ptr kept = std::current_exception();
        std::vector<std::string> failures;
        for (const archive::FileSnapshot& snapshot : snapshots) {
            try {
                snapshot.restore();
            } catch (const std::exception& e) {
                failures.push_back(core::pathToUtf8(snapshot.path) + ": " + e.what());
            } catch (...) {
                failures.push_back(core::pathToUtf8(snapshot.path) + ": unknown rollback failure");
            }
        }
        if (failures.empty()) std::rethrow_exception(kept);
        std::string text = "signing failed: " + describeException(kept) + "; exact rollback also failed";
        for (const std::string& failure : failures) text += "; " + failure;
        throw ToolError(text);
    }
}

namespace {

struct SignOptions {
    std::string fingerprint;
};

constexpr CommandOption<SignOptions> kSignOptions[] = {
    {"--cert", &SignOptions::fingerprint},
};

}  // namespace

int cmdSign(const Args& args) {
    SignOptions options;
    parsePositionalsAndOptions(args, 1, kSignOptions, "sign requires an archive directory", options);
    const std::filesystem::path archiveDir = folderArgument(args[2]);
    if (options.fingerprint.empty()) throw ToolError("sign requires --cert <fingerprint>");
    return signArchive(archiveDir, options.fingerprint, defaultSignSteps());
}

std::vector<std::string_view> signOptionWords() { return optionWords(kSignOptions); }

}  // namespace ovl::commands
