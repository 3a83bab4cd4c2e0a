#include "commands/index_files.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "archive/archive_folder_check.h"
#include "archive/archive_folder_lock.h"
#include "archive/archive_guides.h"
#include "archive/archive_own_files.h"
#include "archive/archive_status.h"
#include "archive/checksum_list.h"
#include "archive/listed_files_check.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/control.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "integrity/archive_file_catalog.h"
#include "integrity/archive_verification.h"
#include "integrity/file_hash_catalog.h"

namespace ovl::commands {

namespace {

void checkChunks(const std::filesystem::path& archive, const archive::ArchiveManifest& manifest) {
    core::logInfo("Checking chunk hashes before updating MANIFEST.sha256...");
    core::emitPhase("chunk-check", 1, 4);
    const std::size_t total = manifest.chunks.size();
    for (std::size_t i = 0; i < total; ++i) {
        core::throwIfCancelled("chunk hash check");
        std::string reason;
        if (!integrity::verifyChunkFile(archive, manifest.chunks[i], reason)) throw ToolError(reason);
        if (core::porcelainMode()) {
            core::emitProgress("chunk-check", static_cast<double>((i + 1) * 100 / total), i + 1, total);
        }
    }
    // Nothing else the list vouches for may have changed either: the rebuild would bless it.
    archive::requireListedFilesUnchanged(archive, [&manifest](std::string_view listed) {
        if (listed == integrity::kFileHashListName || listed == integrity::kFileHashSkippedName ||
            listed == "ARCHIVE_STATUS.txt")
            return true;
        for (const archive::ChunkRecord& chunk : manifest.chunks) {
            if (listed == chunk.filename) return true;
        }
        return false;
    });
}

void reportResult(std::uint64_t indexed, std::uint64_t checked) {
    if (core::porcelainMode()) {
        std::string e = core::beginEvent("result");
        core::appendCStringField(e, "cmd", "index-files");
        core::appendUnsignedField(e, "files_indexed", indexed);
        core::appendUnsignedField(e, "archive_files_checked", checked);
        core::emitEvent(e);
        return;
    }
    const std::string line =
        "files_indexed=" + std::to_string(indexed) + " archive_files_checked=" + std::to_string(checked) + "\n";
    core::writeStandardOutput(line);
}

}  // namespace

int cmdIndexFiles(const Args& args) {
    parsePositionals(args, 2, "index-files requires <archive-dir> and <mounted-root>");
    const std::filesystem::path archive = folderArgument(args[2]);
    const std::filesystem::path mountedRoot = folderArgument(args[3]);
    archive::requireArchiveFolder(archive);
    const archive::ArchiveFolderLock held(archive);
    // A manifest that describes no image is refused before anything is written.
    const archive::ArchiveManifest manifest = archive::readCheckedManifest(archive);
    // So is a root that cannot be indexed: the status, the log and the lists stay as they were.
    integrity::requireMountedRoot(mountedRoot, archive);
    const core::ArchiveOwnershipScope ownership(archive);
    const archive::ChecksumGuard guard = archive::preflightSurvivalDocuments(archive);
    std::uint64_t indexed = 0;
    integrity::VerifyResult verified;
    {
        core::ArchiveLogScope log(archive);
        core::logInfo("=== File index pass on " + core::pathToUtf8(archive) + " ===");
        // An archive whose rebuilt list would have to leave out another account's file is
        // refused before its status or lists change (the log, opened first, refuses a link there).
        archive::refuseForeignFiles(archive);
        // A pass that ends early, by a failure or a cancel, leaves its status saying why, and the
        // list agreeing with it: an archive that verified before still verifies.
        const auto recordFailure = [&archive](const std::string& reason) {
            try {
                archive::writeStatusBesideList(archive, "failed", "file index failed: " + reason);
            } catch (const std::exception&) {  // the original failure is the one to report
            }
        };
        try {
            checkChunks(archive, manifest);

            core::logInfo("Hashing files under mounted root " + core::pathToUtf8(mountedRoot) + "...");
            core::emitPhase("index", 2, 4);
            core::ProgressThrottle throttle;
            indexed = integrity::indexMountedFiles(mountedRoot, archive,
                                                   [&throttle](std::uint64_t done, std::uint64_t total) {
                                                       if (!core::porcelainMode() || total == 0) return;
                                                       const auto percent = static_cast<double>(done * 100 / total);
                                                       if (throttle.shouldEmit(percent))
                                                           core::emitProgress("index", percent, done, total);
                                                   });
            core::logInfo("Wrote files.sha256 with " + std::to_string(indexed) + " file(s)");

            archive::writeArchiveStatus(archive, "complete", "file index written");
            core::emitPhase("sha256-list", 3, 4);
            archive::replaceChecksumList(archive, guard);
            core::logInfo("Wrote MANIFEST.sha256");

            core::emitPhase("verify", 4, 4);
            verified = integrity::runVerify(archive, false);
            core::logInfo("Verify OK: " + std::to_string(verified.files_checked) + " files");
        } catch (const CancelledError& e) {
            recordFailure(e.what());
            throw;
        } catch (const std::exception& e) {
            recordFailure(e.what());
            throw;
        }
    }
    reportResult(indexed, verified.files_checked);
    return 0;
}

}  // namespace ovl::commands
