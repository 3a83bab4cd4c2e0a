#include "commands/sign.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "archive/archive_guides.h"
#include "archive/archive_manifest.h"
#include "archive/certificate_fingerprint.h"
#include "archive/checksum_list.h"
#include "archive/checksum_list_text.h"
#include "archive/file_snapshot.h"
#include "archive/listed_files_check.h"
#include "archive/manifest_reader.h"
#include "archive/manifest_signature_table.h"
#include "archive/manifest_signing.h"
#include "commands/info.h"
#include "commands/option_table.h"
#include "core/atomic_file.h"
#include "core/control.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "base/tool_error.h"
#include "integrity/archive_verification.h"

namespace ovl {
namespace fs = std::filesystem;

namespace {

// The rebuilt list vouches for every file it names, so nothing may be damaged beforehand: each
// chunk must match its manifest record and every other listed file sign does not rewrite its
// listed bytes.
void requireNothingToBless(const fs::path& archiveDir, const ArchiveManifest& manifest) {
    for (const ChunkRecord& chunk : manifest.chunks) {
        throwIfCancelled("chunk hash check");
        std::string reason;
        if (!verifyChunkFile(archiveDir, chunk, reason)) {
            throw ToolError("refusing to replace MANIFEST.sha256 because " + reason);
        }
    }
    requireListedFilesUnchanged(archiveDir, [&manifest](std::string_view listed) {
        if (listed == kManifestFileName || listed == kDetachedSignatureFileName) return true;
        return std::any_of(manifest.chunks.begin(), manifest.chunks.end(),
                           [listed](const ChunkRecord& chunk) { return listed == chunk.filename; });
    });
}

// The patch keeps every byte around the values it sets, so the manifest is read back the way
// signature and verify read it: a trailing comment the reader takes into a value, or a header
// it does not take as [signature], would leave a signed archive that declares something else.
void requireReadsAsSigned(const fs::path& archiveDir, const SignatureCheck& check) {
    const ManifestSignature declared = readManifest(archiveDir).signature;
    try {
        if (declared.scheme.empty() && declared.file.empty() && declared.signer_fingerprint.empty()) {
            throw ToolError("manifest declares no signature");
        }
        checkSignatureDeclaration(declared.scheme, declared.file, declared.signer_fingerprint, check);
    } catch (const ToolError& e) {
        throw ToolError(std::string("signed manifest.toml does not read back as signed: ") + e.what());
    }
}

}  // namespace

SignSteps defaultSignSteps() {
    SignSteps steps;
    steps.writeManifest = [](const fs::path& manifest, const std::string& text) {
        writeStringAtomically(manifest, text, "signing transaction file");
    };
    steps.writeSignature = [](const fs::path& dir, const std::string& fingerprint) { signManifest(dir, fingerprint); };
    steps.rebuildChecksumList = [](const fs::path& dir, const ChecksumGuard& guard) { replaceChecksumList(dir, guard); };
    steps.checkSignature = [](const fs::path& dir, const std::vector<std::string>& trusted) {
        return checkManifestSignature(dir, trusted);
    };
    steps.report = [](const fs::path& dir, const SignatureCheck& check) {
        std::string event = beginEvent("result");
        appendStringField(event, "cmd", "sign");
        appendStringField(event, "archive", pathToUtf8(dir));
        appendStringField(event, "signature", "trusted");
        appendStringField(event, "signer_sha1", check.sha1Fingerprint);
        appendStringField(event, "signer_sha256", check.sha256Fingerprint);
        emitEvent(event);
    };
    return steps;
}

int signArchive(const fs::path& archiveDir, const std::string& fingerprintText, const SignSteps& steps) {
    const std::string fingerprint = normalizeFingerprint(fingerprintText);
    const ArchiveManifest manifest = readManifest(archiveDir);
    const ChecksumGuard guard = preflightSurvivalDocuments(archiveDir);
    requireNothingToBless(archiveDir, manifest);

    const fs::path manifestPath = archiveDir / kManifestFileName;
    const std::array<FileSnapshot, 3> snapshots = {snapshotFileBytes(manifestPath),
                                                   snapshotFileBytes(archiveDir / kDetachedSignatureFileName),
                                                   snapshotFileBytes(archiveDir / kChecksumListName)};
    const std::vector<std::uint8_t>& prior = snapshots[0].bytes;
    const std::string patched =
        patchManifestSignatureTable(std::string_view(reinterpret_cast<const char*>(prior.data()), prior.size()),
                                    fingerprint);

    try {
        steps.writeManifest(manifestPath, patched);
        steps.writeSignature(archiveDir, fingerprint);
        steps.rebuildChecksumList(archiveDir, guard);
        const SignatureCheck check = steps.checkSignature(archiveDir, {fingerprint});
        if (check.status != kSignatureTrusted) {
            throw ToolError("new detached signature did not verify: " + check.message);
        }
        requireReadsAsSigned(archiveDir, check);
        steps.report(archiveDir, check);
        return 0;
    } catch (...) {
        const std::exception_ptr kept = std::current_exception();
        std::vector<std::string> failures;
        for (const FileSnapshot& snapshot : snapshots) {
            try {
                snapshot.restore();
            } catch (const std::exception& e) {
                failures.push_back(pathToUtf8(snapshot.path) + ": " + e.what());
            } catch (...) {
                failures.push_back(pathToUtf8(snapshot.path) + ": unknown rollback failure");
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
    if (args.size() < 3) throw ToolError("sign requires an archive directory");
    const fs::path archiveDir = pathFromUtf8(args[2]);
    SignOptions options;
    parseCommandOptions(args, 3, kSignOptions, options);
    if (options.fingerprint.empty()) throw ToolError("sign requires --cert <fingerprint>");
    return signArchive(archiveDir, options.fingerprint, defaultSignSteps());
}

}  // namespace ovl
