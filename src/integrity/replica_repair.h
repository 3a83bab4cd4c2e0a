// Restoring a damaged or missing chunk file by copying the same chunk from another copy of the
// archive (a replica with the same replica compatibility ID), and checking chunk files and whole
// sets of copies against their manifests. A replacement enters the target only after it was
// written beside the target chunk, flushed and found to have the recorded size and SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manifest.h"
#include "core/limited_read.h"

namespace ovl::integrity {

struct ReplicaRepairResult {
    std::string archive_id;
    std::string chunk_filename;
    std::filesystem::path replica_directory;  // empty when nothing was copied
    std::uint64_t bytes_copied = 0;
    bool restored = false;
};

enum class ChunkFileProblem : std::int32_t { missing = 0, sizeMismatch = 1, contentMismatch = 2, unusable = 3 };

struct ChunkFileCheck {
    bool ok = false;
    ChunkFileProblem problem = ChunkFileProblem::missing;
    std::string reason;
};

struct ChunkProblem {
    std::string chunk_filename;
    ChunkFileProblem kind = ChunkFileProblem::missing;
    std::string reason;
};

struct ReplicaCopyReport {
    std::filesystem::path directory;
    std::uint64_t chunks_checked = 0;
    std::vector<ChunkProblem> problems;
};

struct ReplicaSetReport {
    std::string archive_id;
    std::vector<ReplicaCopyReport> copies;
};

// Tries of createRepairTemporary before it gives up.
inline constexpr int kRepairTemporaryAttempts = 128;
// The most a replica copy writes per call.
inline constexpr std::size_t kReplicaCopyBlock = 1048576;

// The verdict on one chunk file of the archive against its record; every problem is a verdict.
ChunkFileCheck checkChunkFile(const std::filesystem::path& archiveDir, const archive::ChunkRecord& record);

// The record of a validated chunk list whose name equals the requested one without regard to
// letter case or separators; ToolError "chunk is not listed in the target manifest: " + name.
const archive::ChunkRecord& requireListedChunk(const std::vector<archive::ChunkRecord>& chunks, std::string_view name);

// A repair temporary, removed on every way out unless release() says it took its place.
class RepairTemporary {
public:
    explicit RepairTemporary(std::filesystem::path path) : path_(std::move(path)) {}
    ~RepairTemporary();
    RepairTemporary(const RepairTemporary&) = delete;
    RepairTemporary& operator=(const RepairTemporary&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// A free name ".ovl-repair-<pid>-<n>.tmp" in the folder (the file is not created here).
std::filesystem::path createRepairTemporary(const std::filesystem::path& directory);

// Copies the source, up to `limit` bytes (the size the manifest records for the chunk; nothing
// past it is read), into a newly created temporary (never an existing file or link), gives it the
// owner and mode it inherits as the coming `target` (inherited_ownership.h), flushes it to stable
// storage and tells how many bytes it copied and whether the source holds more. A cancel ends
// the copy between blocks. Throws ToolError or CancelledError.
core::LimitedRead copyToRepairTemporary(const std::filesystem::path& source, const std::filesystem::path& temporary,
                                        const std::filesystem::path& target, std::uint64_t limit);

// Replaces the target's chunk with the first replica's copy that checks out. The whole replica
// list is validated before anything is copied; the target chunk changes only by one rename of
// a verified replacement. Throws ToolError, CancelledError.
ReplicaRepairResult repairChunkFromReplicas(const std::filesystem::path& targetDir, std::string_view chunkName,
                                            const std::vector<std::filesystem::path>& replicaDirs);

// Checks that the copies share one ID and reports every chunk problem of each copy. The first is
// the archive the others are replicas of: a later one that is the same folder (by device and
// node, however it is named) is ToolError "replica " + its path as given + " is the archive
// itself; --replica takes a copy of the archive in another folder", another one given twice
// "duplicate replica directory: " + its canonical path.
ReplicaSetReport validateReplicaSet(const std::vector<std::filesystem::path>& archiveDirs);

}  // namespace ovl::integrity
