#include "integrity/repair_pass.h"

#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_folder_lock.h"
#include "archive/archive_guides.h"
#include "archive/archive_own_files.h"
#include "archive/archive_owners.h"
#include "archive/archive_status.h"
#include "archive/checksum_list.h"
#include "archive/checksum_lookup.h"
#include "archive/frame_index.h"
#include "archive/listed_files_check.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "core/control.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "core/written_files.h"
#include "integrity/archive_verification.h"
#include "integrity/grown_chunk.h"
#include "integrity/kept_chunk.h"
#include "integrity/par2/folder_listing.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_progress.h"
#include "integrity/par2_driver.h"
#include "integrity/replica_repair.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity {

namespace {

constexpr std::string_view kFrameIndexName = "image.index";
constexpr std::string_view kStatusName = "ARCHIVE_STATUS.txt";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A repair killed part-way leaves its temporaries behind: a replica copy (".ovl-repair-*.tmp"),
// a chunk rebuilt from PAR2 (<chunk>.partial) or a set being written (<chunk>...par2.partial).
// They are this program's own names; removed before anything else so that the rebuilt checksum
// list never blesses them. The pass holds the folder's lock, so no live run owns them. A chunk
// kept while an engine rewrote it is settled first: it may be the one good copy.
void removeRepairLeftovers(const std::filesystem::path& archiveDir, const std::filesystem::path& setDir,
                           const std::vector<archive::ChunkRecord>& chunks) {
    // Each folder once, however it is spelled.
    std::set<std::filesystem::path> folders{core::tidyPath(archiveDir), core::tidyPath(setDir)};
    std::set<std::string> chunkNames;
    // The chunks of each folder, by their name there, with their records.
    std::map<std::filesystem::path, std::map<std::string, const archive::ChunkRecord*>> chunksIn;
    for (const archive::ChunkRecord& chunk : chunks) {
        const std::filesystem::path member = archiveDir / core::pathFromUtf8(chunk.filename);
        const std::filesystem::path folder = core::tidyPath(member.parent_path());
        folders.insert(folder);
        folders.insert(core::tidyPath(par2SetFolder(setDir, chunk.filename)));
        chunkNames.insert(core::pathToUtf8(member.filename()));
        chunksIn[folder][core::pathToUtf8(member.filename())] = &chunk;
    }
    for (const auto& folderChunks : chunksIn) {
        const std::map<std::string, const archive::ChunkRecord*>& named = folderChunks.second;
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& entry : named) sizes[entry.first] = entry.second->compressed_size;
        settleKeptChunks(folderChunks.first, sizes, [&archiveDir, &named](const std::string& name) {
            std::string reason;
            return verifyChunkFile(archiveDir, *named.at(name), reason);
        });
    }
    for (const std::filesystem::path& folder : folders) {
        std::vector<std::string> names;
        if (par2::listFolderRefusingLinks(folder, names) != 0) continue;
        for (const std::string& name : names) {
            const std::filesystem::path path = folder / name;
            platform::FileStatus status;
            if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
            bool leftover = startsWith(name, ".ovl-repair-") && endsWith(name, ".tmp");
            for (const std::string& chunk : chunkNames) {
                if (leftover) break;
                leftover =
                    name == chunk + ".partial" || (startsWith(name, chunk + ".") && endsWith(name, ".par2.partial"));
            }
            if (!leftover) continue;
            core::logWarn("Removing leftover repair temporary " + name);
            if (const int code = platform::removeFile(path); code != 0) {
                throw ToolError("failed to remove leftover repair temporary " + core::pathToUtf8(path));
            }
        }
    }
}

// Whether anything stands under a set file's name; a link on the way is refused.
bool setFileExists(const std::filesystem::path& path) {
    platform::FileStatus status;
    const int error = platform::fileStatus(path, status);
    if (error != 0) platform::throwSystemError(error, "cannot inspect " + core::pathToUtf8(path));
    return status.kind != platform::FileStatus::Kind::missing;
}

void emitPar2Step(std::uint64_t index, std::uint64_t total) {
    core::emitProgress("par2", static_cast<double>(index + 1) * 100.0 / static_cast<double>(total), index + 1, total);
}

struct PassContext {
    std::filesystem::path archiveDir;
    std::filesystem::path setDir;
    archive::ArchiveManifest manifest;
    const std::vector<std::filesystem::path>& replicas;
    RepairPassResult result;
    std::set<std::string> regenerated;  // chunk names whose sets this pass wrote
};

void repairChunks(PassContext& pass) {
    core::logInfo("Checking chunk file integrity...");
    core::emitPhase("chunk-check", 1, 4);
    const std::uint64_t total = pass.manifest.chunks.size();
    for (std::uint64_t i = 0; i < total; ++i) {
        const archive::ChunkRecord& chunk = pass.manifest.chunks[i];
        core::throwIfCancelled("chunk integrity check");
        std::string reason;
        if (verifyChunkFile(pass.archiveDir, chunk, reason)) {
            ++pass.result.chunks_ok;
            reportChunkCheckProgress(i, total);
            continue;
        }
        // Bytes past a chunk's end take nothing from it: its recorded bytes are still there.
        if (cutGrownChunk(pass.archiveDir, chunk)) {
            std::string again;
            if (verifyChunkFile(pass.archiveDir, chunk, again)) {
                ++pass.result.chunks_repaired_par2;
                core::logInfo("Repaired chunk " + chunk.filename + ": " + reason + "; its first " +
                              std::to_string(chunk.compressed_size) +
                              " bytes are the recorded ones, and it was cut back to them");
                reportChunkCheckProgress(i, total);
                continue;
            }
            reason = again;
        }
        if (!pass.replicas.empty()) {
            try {
                const ReplicaRepairResult replica =
                    repairChunkFromReplicas(pass.archiveDir, chunk.filename, pass.replicas);
                std::string again;
                if (replica.restored && verifyChunkFile(pass.archiveDir, chunk, again)) {
                    ++pass.result.chunks_from_replicas;
                    core::logInfo("Restored chunk " + chunk.filename + " from replica " +
                                  core::pathToUtf8(replica.replica_directory));
                    reportChunkCheckProgress(i, total);
                    continue;
                }
                if (!again.empty()) reason = again;
            } catch (const ToolError& e) {
                core::logWarn("Replica recovery unavailable for " + chunk.filename + ": " + e.what() +
                              "; falling back to PAR2");
            }
        }
        const std::filesystem::path baseSet = pass.setDir / core::pathFromUtf8(chunk.filename + ".par2");
        if (!setFileExists(baseSet)) {
            throw ToolError(reason + "; no PAR2 base file found at " + core::pathToUtf8(baseSet));
        }
        core::logWarn(reason + "; attempting PAR2 repair for " + chunk.filename);
        bool checked = false;
        bool verified = false;
        const auto repaired = [&] {
            checked = true;
            verified = verifyChunkFile(pass.archiveDir, chunk, reason);
            return verified;
        };
        if (!runPar2Repair(baseSet, par2DataDirectory(pass.archiveDir, chunk.filename), chunk.compressed_size,
                           repaired)) {
            throw ToolError("PAR2 repair failed for " + chunk.filename);
        }
        if (!checked) repaired();
        if (!verified) {
            throw ToolError("chunk " + chunk.filename + " still invalid after PAR2 repair: " + reason);
        }
        ++pass.result.chunks_repaired_par2;
        core::logInfo("Repaired chunk " + chunk.filename);
        reportChunkCheckProgress(i, total);
    }
    core::logInfo("Chunks: " + std::to_string(pass.result.chunks_ok) + " already OK, " +
                  std::to_string(pass.result.chunks_repaired_par2) + " repaired");
}

// A chunk that matches its record but disagrees with its set may have been damaged before the
// record was made: the set may then hold the only good copy, so it is not thrown away unless the
// chunk decodes. A chunk that does not decode is rebuilt from the set instead. False when the
// chunk decodes and the set is to be made again.
bool repairUndecodableChunk(PassContext& pass, std::size_t index, const std::filesystem::path& baseSet) {
    const archive::ChunkRecord& chunk = pass.manifest.chunks[index];
    std::string why;
    if (chunkDecodes(pass.archiveDir, pass.manifest, index, why)) return false;
    core::logWarn("chunk " + chunk.filename + " matches manifest.toml but does not decode (" + why +
                  "); repairing it from its PAR2 set instead of regenerating the set");
    const auto decodes = [&] { return chunkDecodes(pass.archiveDir, pass.manifest, index, why); };
    if (!runPar2Repair(baseSet, par2DataDirectory(pass.archiveDir, chunk.filename), chunk.compressed_size, decodes)) {
        throw ToolError("PAR2 repair failed for " + chunk.filename);
    }
    if (!decodes()) {
        throw ToolError("chunk " + chunk.filename + " still does not decode after PAR2 repair: " + why);
    }
    std::string reason;
    if (!verifyChunkFile(pass.archiveDir, chunk, reason)) {
        throw ToolError("chunk " + chunk.filename +
                        " was rebuilt from its PAR2 set and now decodes, but manifest.toml records the damaged "
                        "chunk, so the archive cannot be completed: " +
                        reason);
    }
    --pass.result.chunks_ok;
    ++pass.result.chunks_repaired_par2;
    core::logInfo("Repaired chunk " + chunk.filename);
    return true;
}

void maintainPar2Sets(PassContext& pass) {
    const int redundancy = pass.manifest.par2.redundancy_percent;
    core::logInfo("Checking PAR2 recovery records (redundancy " + std::to_string(redundancy) + "%)...");
    core::emitPhase("par2", 2, 4);
    core::ProgressThrottle throttle;
    const std::uint64_t total = pass.manifest.chunks.size();
    for (std::uint64_t i = 0; i < total; ++i) {
        const archive::ChunkRecord& chunk = pass.manifest.chunks[i];
        core::throwIfCancelled("PAR2 maintenance");
        const std::filesystem::path baseSet = pass.setDir / core::pathFromUtf8(chunk.filename + ".par2");
        if (setFileExists(baseSet)) {
            std::string reason;
            if (!hasRecoveryVolume(pass.setDir, chunk.filename)) {
                core::logWarn("Existing PAR2 set has no recovery volume; regenerating " + chunk.filename);
            } else if (!par2SetMatchesChecksumList(pass.archiveDir, pass.setDir, chunk.filename, reason)) {
                core::logWarn("Existing PAR2 set no longer matches the pre-repair checksum list; regenerating " +
                              chunk.filename + ": " + reason);
            } else {
                core::logInfo("Verifying existing PAR2 for " + chunk.filename + "...");
                if (runPar2Verify(baseSet, par2DataDirectory(pass.archiveDir, chunk.filename)) ||
                    repairUndecodableChunk(pass, i, baseSet)) {
                    ++pass.result.par2_skipped;
                    emitPar2Step(i, total);
                    continue;
                }
                core::logWarn("Existing PAR2 set is unhealthy; regenerating " + chunk.filename);
            }
        }
        pass.regenerated.insert(chunk.filename);
        core::logInfo("Generating PAR2 for " + chunk.filename + " (" + core::formatByteSize(chunk.compressed_size) +
                      ")...");
        std::function<void(double)> progress;
        if (core::porcelainMode()) {
            progress = [i, total, &throttle](double percent) { par2::reportPar2Progress(percent, i, total, throttle); };
        }
        // The old set is removed only once the new one is whole: a full disk must not lose both.
        const std::vector<std::filesystem::path> written =
            par2::Par2::create(par2SetFolder(pass.setDir, chunk.filename),
                               {pass.archiveDir / core::pathFromUtf8(chunk.filename)}, redundancy, progress);
        removeStalePar2Files(pass.setDir, chunk.filename, written);
        ++pass.result.par2_created;
        emitPar2Step(i, total);
    }
    core::logInfo("PAR2: " + std::to_string(pass.result.par2_created) + " created, " +
                  std::to_string(pass.result.par2_skipped) + " already present");
}

void rebuildFrameIndex(const PassContext& pass) {
    try {
        archive::writeFrameIndex(pass.archiveDir, archive::buildFrameIndex(pass.archiveDir, pass.manifest));
        core::logInfo("Rebuilt frame index");
    } catch (const ToolError& e) {
        platform::removeFile(pass.archiveDir / kFrameIndexName);
        core::forgetWrittenFile(pass.archiveDir / kFrameIndexName);
        core::logWarn(
            std::string("could not rebuild the optional frame index (") + e.what() +
            "). It has been removed rather than left disagreeing with the archive; the archive remains complete "
            "without it.");
    }
}

// True for the list entries this pass rewrote, or checked against the manifest already.
bool rewrittenByPass(const PassContext& pass, std::string_view listed) {
    if (listed == kFrameIndexName || listed == kStatusName) return true;
    const std::filesystem::path setRelative = pass.setDir.lexically_relative(pass.archiveDir);
    for (const archive::ChunkRecord& chunk : pass.manifest.chunks) {
        if (listed == chunk.filename) return true;
        if (!pass.regenerated.count(chunk.filename)) continue;
        const std::string prefix =
            core::pathToUtf8((setRelative / core::pathFromUtf8(chunk.filename)).lexically_normal());
        if (startsWith(listed, prefix + ".") && endsWith(listed, ".par2")) return true;
    }
    return false;
}

// What a pass does while a listed document cannot be given its listed bytes: the list must stay
// as it is, yet the chunks can still be put back to the bytes it promises, so that a guide lost
// over the years never ends the repair of the data. Whatever would need a new list (a set made
// again, the status, the frame index) waits for the run after the document is back.
[[noreturn]] void restoreChunksOnly(PassContext& pass, const std::vector<std::string>& unwritable) {
    std::string names;
    for (const std::string& name : unwritable) names += (names.empty() ? "" : " and ") + name;
    const bool one = unwritable.size() == 1;
    const std::string problem =
        names + (one ? " is" : " are") + " missing or damaged and this build cannot write the bytes the list promises";
    core::logWarn(problem + "; only the chunks are checked and repaired");
    pass.setDir = recoveryDirectory(pass.archiveDir);
    removeRepairLeftovers(pass.archiveDir, pass.setDir, pass.manifest.chunks);
    repairChunks(pass);
    throw ToolError(problem + "; take " + (one ? "it" : "them") +
                    " from another copy of this archive, then run repair again");
}

}  // namespace

void reportChunkCheckProgress(std::uint64_t index, std::uint64_t total) {
    if (!core::porcelainMode() || total == 0) return;
    core::emitProgress("chunk-check", static_cast<double>(index + 1) * 100.0 / static_cast<double>(total), index + 1,
                       total);
}

RepairPassResult runRepairPass(const std::filesystem::path& archiveDir,
                               const std::vector<std::filesystem::path>& replicaDirs, bool skipVerify,
                               const std::filesystem::path& installedSpecs) {
    // Also run on copies a command found rather than named: the pass holds its own boundary.
    const platform::FolderBoundary boundary(archiveDir);
    // Held to the end of the pass: a second repair would take this one's temporaries for leftovers.
    const archive::ArchiveFolderLock held(archiveDir);
    // Before anything is read or written: a chunk is mended, cut or put back only to what the
    // archive's own manifest and list say.
    archive::requireOwnArchiveFiles(archiveDir);
    // Root may repair another user's archive: what the pass writes stays that user's.
    const core::ArchiveOwnershipScope ownership(archiveDir);
    PassContext pass{archiveDir, {}, archive::readCheckedManifest(archiveDir), replicaDirs, {}, {}};
    std::vector<std::string> unwritable;
    archive::ChecksumGuard guard = archive::preflightSurvivalDocuments(archiveDir, unwritable, installedSpecs);
    if (!replicaDirs.empty()) {
        std::vector<std::filesystem::path> set{archiveDir};
        set.insert(set.end(), replicaDirs.begin(), replicaDirs.end());
        validateReplicaSet(set);
    }
    core::ArchiveLogScope log(archiveDir);
    const std::string archiveText = core::pathToUtf8(archiveDir);
    core::logInfo("=== Repair pass on " + archiveText + " ===");
    if (!unwritable.empty()) restoreChunksOnly(pass, unwritable);
    // A pass that ends early, by a failure or a cancel, leaves its status saying why, and the list
    // agreeing with it: an archive that verified before still verifies.
    const auto recordFailure = [&archiveDir](const std::string& reason) {
        try {
            archive::writeStatusBesideList(archiveDir, "failed", "repair failed: " + reason);
        } catch (const std::exception&) {  // the original failure is the one to report
        }
    };
    try {
        // The list follows at once, so that a pass killed before its end leaves it agreeing too.
        if (std::string list = archive::writeStatusBesideList(archiveDir, "repairing", "repair command started");
            !list.empty()) {
            guard.priorListSha256 = std::move(list);
        }
        core::logInfo("Manifest loaded: " + std::to_string(pass.manifest.chunks.size()) + " chunks, raw image " +
                      core::formatByteSize(pass.manifest.integrity.raw_image_size));
        pass.setDir = recoveryDirectory(archiveDir);
        removeRepairLeftovers(archiveDir, pass.setDir, pass.manifest.chunks);
        repairChunks(pass);
        maintainPar2Sets(pass);
        rebuildFrameIndex(pass);
        archive::requireListedFilesUnchanged(
            archiveDir, [&pass](std::string_view listed) { return rewrittenByPass(pass, listed); }, "repair",
            pass.manifest.signature);
        archive::writeArchiveStatus(archiveDir, "complete", "repair completed");
        core::logInfo("Writing MANIFEST.sha256...");
        core::emitPhase("sha256-list", 3, 4);
        try {
            archive::replaceChecksumList(archiveDir, guard);
        } catch (const archive::ForeignFilesError& e) {
            // The list of the archive's own files is written, and the archive verifies once the
            // others are moved out; the status, which says that this pass failed, waits for a pass
            // that ends well.
            throw ToolError(std::string(e.what()) + ", then run repair again");
        }
        core::logInfo("Wrote MANIFEST.sha256");
        core::emitPhase("verify", 4, 4);
        if (!skipVerify) {
            core::logInfo("Running verify pass...");
            const VerifyResult verified = runVerify(archiveDir, false);
            core::logInfo("Verify OK: " + std::to_string(verified.files_checked) + " files, " +
                          std::to_string(verified.par2_healthy) + "/" + std::to_string(verified.par2_sets) +
                          " PAR2 sets healthy");
        }
        core::logInfo("Repair complete: " + archiveText);
    } catch (const CancelledError& e) {
        recordFailure(e.what());
        throw;
    } catch (const std::exception& e) {
        recordFailure(e.what());
        throw;
    }
    pass.result.replicas_checked = replicaDirs.size();
    return pass.result;
}

std::string describeRepairOutcome(const RepairPassResult& result) {
    const int a = result.chunks_from_replicas;
    const int b = result.chunks_repaired_par2;
    std::string text;
    if (a >= 1)
        text = std::to_string(a) + " damaged piece" + (a == 1 ? " was" : "s were") + " replaced from another copy";
    if (b >= 1) {
        if (!text.empty()) text += ", and ";
        text += std::to_string(b) + (b == 1 ? " was" : " were") + " rebuilt from recovery data";
    }
    return text.empty() ? "checked, nothing needed repairing" : text;
}

}  // namespace ovl::integrity
