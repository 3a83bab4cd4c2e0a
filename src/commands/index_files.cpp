#include "commands/index_files.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "archive/archive_folder_check.h"
#include "archive/archive_guides.h"
#include "archive/archive_status.h"
#include "archive/checksum_list.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "integrity/file_hash_catalog.h"
#include "archive/listed_files_check.h"
#include "archive/manifest_reader.h"
#include "base/tool_error.h"
#include "core/control.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "integrity/archive_file_catalog.h"
#include "integrity/archive_verification.h"

namespace ovl {
namespace fs = std::filesystem;

namespace {

void checkChunks(const fs::path& archive, const ArchiveManifest& manifest) {
    logInfo("Checking chunk hashes before updating MANIFEST.sha256...");
    emitPhase("chunk-check", 1, 4);
    const std::size_t total = manifest.chunks.size();
    for (std::size_t i = 0; i < total; ++i) {
        throwIfCancelled("chunk hash check");
        std::string reason;
        if (!verifyChunkFile(archive, manifest.chunks[i], reason)) throw ToolError(reason);
        if (porcelainMode()) {
            emitProgress("chunk-check", static_cast<double>((i + 1) * 100 / total), i + 1, total);
        }
    }
    // Nothing else the list vouches for may have changed either: the rebuild would bless it.
    requireListedFilesUnchanged(archive, [&manifest](std::string_view listed) {
        if (listed == kFileHashListName || listed == kFileHashSkippedName || listed == "ARCHIVE_STATUS.txt") return true;
        for (const ChunkRecord& chunk : manifest.chunks) {
            if (listed == chunk.filename) return true;
        }
        return false;
    });
}

void reportResult(std::uint64_t indexed, std::uint64_t checked) {
    if (porcelainMode()) {
        std::string e = beginEvent("result");
        appendCStringField(e, "cmd", "index-files");
        appendUnsignedField(e, "files_indexed", indexed);
        appendUnsignedField(e, "archive_files_checked", checked);
        emitEvent(e);
        return;
    }
    const std::string line =
        "files_indexed=" + std::to_string(indexed) + " archive_files_checked=" + std::to_string(checked) + "\n";
    writeStandardOutput(line);
}

}  // namespace

int cmdIndexFiles(const Args& args) {
    if (args.size() < 4) throw ToolError("index-files requires <archive-dir> and <mounted-root>");
    parseNoOptions(args, 4);
    const fs::path archive = pathFromUtf8(args[2]);
    const fs::path mountedRoot = pathFromUtf8(args[3]);
    requireArchiveFolder(archive);
    const ArchiveManifest manifest = readManifest(archive);
    const ChecksumGuard guard = preflightSurvivalDocuments(archive);
    std::uint64_t indexed = 0;
    VerifyResult verified;
    {
    ArchiveLogScope log(archive);
    logInfo("=== File index pass on " + args[2] + " ===");
    try {
        checkChunks(archive, manifest);

        logInfo("Hashing files under mounted root " + args[3] + "...");
        emitPhase("index", 2, 4);
        ProgressThrottle throttle;
        indexed = indexMountedFiles(mountedRoot, archive, [&throttle](std::uint64_t done, std::uint64_t total) {
                if (!porcelainMode() || total == 0) return;
                const auto percent = static_cast<double>(done * 100 / total);
                if (throttle.shouldEmit(percent)) emitProgress("index", percent, done, total);
            });
        logInfo("Wrote files.sha256 with " + std::to_string(indexed) + " file(s)");

        writeArchiveStatus(archive, "complete", "file index written");
        emitPhase("sha256-list", 3, 4);
        replaceChecksumList(archive, guard);
        logInfo("Wrote MANIFEST.sha256");

        emitPhase("verify", 4, 4);
        verified = runVerify(archive, false);
        logInfo("Verify OK: " + std::to_string(verified.files_checked) + " files");
    } catch (const std::exception& e) {
        try {
            writeArchiveStatus(archive, "failed", std::string("file index failed: ") + e.what());
        } catch (...) {  // the original failure is the one to report
        }
        throw;
    }
    }
    reportResult(indexed, verified.files_checked);
    return 0;
}

}  // namespace ovl
