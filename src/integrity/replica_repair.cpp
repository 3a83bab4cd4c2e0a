/*
 * Judges chunk files against manifest records and replaces a bad one with the same chunk from
 * another copy of the archive. Each copy is entered as a boundary, identified by device and node,
 * and given a compatibility ID from its manifest; equal IDs let one copy's records judge another
 * copy's files. A repair checks the target chunk, looks for a replica whose chunk passes the same
 * check, copies it to a temporary beside the target, verifies that temporary and renames it into
 * place. Set validation shares the entry steps but only reports chunk problems.
 */
#include "integrity/replica_repair.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "archive/archive_path_rules.h"
#include "archive/file_hash.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/control.h"
#include "core/inherited_ownership.h"
#include "core/paths.h"
#include "core/written_files.h"
#include "integrity/archive_discovery.h"
#include "integrity/replica_identity.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/process_id.h"
#include "platform/refused_file.h"

namespace ovl::integrity {

namespace {

// Shared by all threads of the process: fetch_add hands each attempt its own number, while the
// process ID in the name keeps separate processes apart.
std::atomic<std::uint64_t> repairTemporaryCounter{0};

ChunkFileCheck verdict(ChunkFileProblem problem, std::string reason) {
    return ChunkFileCheck{false, problem, std::move(reason)};
}

struct IdentifiedArchive {
    std::filesystem::path dir;
    std::string id;
    std::vector<archive::ChunkRecord> chunks;
};

// The copies a pass reads or writes, each a boundary from when it was found until the pass ends.
using CopyBoundaries = std::deque<platform::FolderBoundary>;

// The canonical folder of a copy, held as a boundary from now on.
std::filesystem::path enterCopy(const std::filesystem::path& directory, std::string_view label,
                                CopyBoundaries& boundaries) {
    // The boundary is set up before the caller reads anything from the copy. A deque fits because
    // growing at the end does not move the boundaries it already holds.
    std::filesystem::path canonical = canonicalDirectory(directory, label);
    boundaries.emplace_back(canonical);
    return canonical;
}

// Which folder a copy entered as a boundary is: the device and node of the folder it holds open,
// so that two names for one folder (a link, a bind mount, another spelling) are one copy.
std::pair<std::uint64_t, std::uint64_t> copyIdentity(const std::filesystem::path& canonical) {
    platform::FileStatus status;
    const int error = platform::fileStatus(canonical, status);
    if (error != 0) {
        throw ToolError("replica archive cannot be inspected: " + core::pathToUtf8(canonical) + ": " +
                        platform::formatSystemErrorText(error));
    }
    return {status.device, status.node};
}

IdentifiedArchive identify(const std::filesystem::path& directory, std::string_view label, CopyBoundaries& boundaries) {
    IdentifiedArchive archive;
    archive.dir = enterCopy(directory, label, boundaries);
    const archive::ArchiveManifest manifest = archive::readCheckedManifest(archive.dir);
    archive.id = replicaCompatibilityId(manifest);
    archive.chunks = archive::validateManifestChunks(manifest);
    return archive;
}

}  // namespace

// Runs the cheap tests first: name, file kind and size are settled before any content is hashed.
// ToolError from resolving or hashing and a refused status query become an "unusable" verdict, so
// a caller can go on to the next chunk or copy.
ChunkFileCheck checkChunkFile(const std::filesystem::path& archiveDir, const archive::ChunkRecord& record) {
    std::filesystem::path path;
    try {
        path = archive::resolveArchiveMember(archiveDir, record.filename);
    } catch (const ToolError& e) {
        return verdict(ChunkFileProblem::unusable, e.what());
    }
    platform::FileStatus status;
    int error = 0;
    try {
        error = platform::fileStatus(path, status);
    } catch (const platform::RefusedFileError& refusal) {
        return verdict(ChunkFileProblem::unusable, refusal.what());
    }
    // Absence can show up as a not-found error or as a successful query with kind "missing". Both
    // are tested before the general error branch, which would otherwise report an absent chunk as
    // unusable.
    if ((error != 0 && platform::isNotFoundError(error)) || status.kind == platform::FileStatus::Kind::missing) {
        return verdict(ChunkFileProblem::missing, "chunk is missing");
    }
    if (error != 0) {
        return verdict(ChunkFileProblem::unusable, "cannot inspect chunk: " + platform::formatSystemErrorText(error));
    }
    if (status.kind == platform::FileStatus::Kind::link || status.kind == platform::FileStatus::Kind::folder) {
        return verdict(ChunkFileProblem::unusable, "chunk is not a direct regular file");
    }
    if (status.kind != platform::FileStatus::Kind::regular) {
        return verdict(ChunkFileProblem::unusable,
                       "cannot read chunk size: " + platform::formatSystemErrorText(platform::notRegularFile));
    }
    const std::uint64_t size = status.size;
    // A wrong length already proves the file wrong, so the cost of hashing is spared.
    if (size != record.compressed_size) {
        return verdict(ChunkFileProblem::sizeMismatch,
                       "expected " + std::to_string(record.compressed_size) + " bytes, found " + std::to_string(size));
    }
    std::optional<std::string> digest;
    try {
        // The size seen above may be out of date by now. The limit stops a file that has grown
        // meanwhile from being hashed past its recorded length; the empty result is then reported
        // as a size mismatch.
        digest = archive::sha256FileWithin(path, record.compressed_size);
    } catch (const ToolError& e) {
        return verdict(ChunkFileProblem::unusable, e.what());
    }
    if (!digest) {
        return verdict(ChunkFileProblem::sizeMismatch,
                       "expected " + std::to_string(record.compressed_size) + " bytes, found more");
    }
    if (*digest != record.sha256) {
        return verdict(ChunkFileProblem::contentMismatch, "expected " + record.sha256 + ", found " + *digest);
    }
    // With ok true the problem field merely holds its default, "missing", and says nothing.
    // Callers must test ok first.
    return ChunkFileCheck{true, ChunkFileProblem::missing, {}};
}

// The result refers to an element of `chunks`, so that vector must outlive it and stay unchanged.
// Both names go through memberPathKey, so the comparison is between keys and not raw spellings.
const archive::ChunkRecord& requireListedChunk(const std::vector<archive::ChunkRecord>& chunks, std::string_view name) {
    const std::string normalised = archive::validateRelativePath(name, "requested chunk filename");
    const std::u16string key = archive::memberPathKey(normalised);
    for (const archive::ChunkRecord& record : chunks) {
        if (archive::memberPathKey(record.filename) == key) return record;
    }
    throw ToolError("chunk is not listed in the target manifest: " + normalised);
}

// release() empties the path, which turns this into a no-op once the file has been renamed into
// place.
RepairTemporary::~RepairTemporary() {
    if (!path_.empty()) platform::removeFileIfPossible(path_);
}

// A taken name, perhaps left by an earlier process with the same ID, only costs one attempt: if
// ".ovl-repair-812-5.tmp" exists, a later number is tried. An inspection error other than
// not-found ends the search at once. The name is merely free at the time of the check; the
// exclusive creation in copyToRepairTemporary settles any race for it.
std::filesystem::path createRepairTemporary(const std::filesystem::path& directory) {
    const std::string pid = std::to_string(platform::currentProcessId());
    for (int attempt = 0; attempt < kRepairTemporaryAttempts; ++attempt) {
        const std::uint64_t n = repairTemporaryCounter.fetch_add(1);
        const std::filesystem::path candidate = directory / (".ovl-repair-" + pid + "-" + std::to_string(n) + ".tmp");
        platform::FileStatus status;
        const int error = platform::fileStatus(candidate, status);
        if ((error == 0 && status.kind == platform::FileStatus::Kind::missing) ||
            (error != 0 && platform::isNotFoundError(error))) {
            return candidate;
        }
        if (error != 0) {
            throw ToolError("cannot inspect repair temporary " + core::pathToUtf8(candidate) + ": " +
                            platform::formatSystemErrorText(error));
        }
    }
    throw ToolError("could not allocate a unique repair temporary file");
}

core::LimitedRead copyToRepairTemporary(const std::filesystem::path& source, const std::filesystem::path& temporary,
                                        const std::filesystem::path& target, std::uint64_t limit) {
    platform::FileHandle in;
    // The source is opened first, so one that cannot be opened leaves no temporary behind.
    if (const int error = platform::openForReading(source, in); error != 0) {
        throw ToolError("opening replica chunk read-only: " + core::pathToUtf8(source));
    }
    platform::FileHandle out;
    // Exclusive creation that never follows a link: a name planted meanwhile is refused.
    if (const int error = platform::createExclusive(temporary, out); error != 0) {
        throw ToolError("creating target-local repair temporary: " + core::pathToUtf8(temporary));
    }
    // Read and write failures both come back as one error from readLimited; this flag tells which
    // message applies.
    bool writeFailed = false;
    core::LimitedRead read;
    const int error = core::readLimited(
        in.get(), limit, "replica chunk repair",
        [&out, &writeFailed](const unsigned char* data, std::size_t length) {
            const int failed = platform::writeAll(out.get(), data, length, kReplicaCopyBlock);
            writeFailed = failed != 0;
            return failed;
        },
        read);
    if (error != 0) throw ToolError(writeFailed ? "writing repair temporary" : "reading replica chunk");
    // Ownership is set before the flush, so the flush comes after the last change made here to the
    // file. The caller renames only after this function returns, so the new chunk does not take
    // the target's name before its bytes are flushed.
    if (core::inheritOwnership(target, out.get()) != 0 || platform::syncFile(out.get()) != 0) {
        throw ToolError("writing repair temporary");
    }
    core::noteWrittenFile(temporary, out.get());
    // Closing can still report a failed write, so its result counts as part of the copy.
    if (out.close() != 0) throw ToolError("writing repair temporary");
    return read;
}

// Works in two phases. First the target and the whole replica list are validated, and any bad
// entry throws; then the replicas are tried in the given order, where a damaged chunk only moves
// on to the next one. A bad list therefore fails even when the target chunk is healthy.
ReplicaRepairResult repairChunkFromReplicas(const std::filesystem::path& targetDir, std::string_view chunkName,
                                            const std::vector<std::filesystem::path>& replicaDirs) {
    if (replicaDirs.empty()) throw ToolError("replica repair requires at least one source archive");
    CopyBoundaries boundaries;
    const IdentifiedArchive target = identify(targetDir, "target archive", boundaries);
    // A reference into target.chunks, valid because `target` stays unchanged until the function
    // returns.
    const archive::ChunkRecord& targetRecord = requireListedChunk(target.chunks, chunkName);
    const auto targetIdentity = copyIdentity(target.dir);

    struct Candidate {
        IdentifiedArchive archive;
        archive::ChunkRecord record;
    };
    std::vector<Candidate> candidates;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const std::filesystem::path& replicaDir : replicaDirs) {
        const std::filesystem::path canonical = enterCopy(replicaDir, "source replica", boundaries);
        const auto identity = copyIdentity(canonical);
        // Folders are compared by identity before the manifest is read, so the target under
        // another name is refused as a source although its ID would match.
        if (identity == targetIdentity) throw ToolError("target archive cannot also be a repair source");
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
            throw ToolError("duplicate repair source replica: " + core::pathToUtf8(canonical));
        }
        seen.push_back(identity);
        const archive::ArchiveManifest manifest = archive::readCheckedManifest(canonical);
        const std::string id = replicaCompatibilityId(manifest);
        if (id != target.id) {
            throw ToolError("repair source archive ID mismatch for " + core::pathToUtf8(canonical) + " (expected " +
                            target.id + ", found " + id + ")");
        }
        Candidate candidate{{canonical, id, archive::validateManifestChunks(manifest)}, {}};
        // The record is copied, so moving the candidate into the vector cannot leave it dangling.
        candidate.record = requireListedChunk(candidate.archive.chunks, targetRecord.filename);
        candidates.push_back(std::move(candidate));
    }

    ReplicaRepairResult result;
    result.archive_id = target.id;
    result.chunk_filename = targetRecord.filename;
    // A healthy target returns with restored false, zero bytes copied and no replica folder.
    if (checkChunkFile(target.dir, targetRecord).ok) return result;

    const std::filesystem::path targetPath = archive::resolveArchiveMember(target.dir, targetRecord.filename);
    platform::FileStatus status;
    const int error = platform::fileStatus(targetPath, status);
    if (error != 0 && !platform::isNotFoundError(error)) {
        throw ToolError("cannot inspect repair target: " + platform::formatSystemErrorText(error));
    }
    // Only an absent or regular file may be replaced; a link, folder or other kind stops the
    // repair before any temporary is made.
    if (error == 0 && status.kind != platform::FileStatus::Kind::missing &&
        status.kind != platform::FileStatus::Kind::regular) {
        throw ToolError("refusing to replace a non-regular repair target: " + core::pathToUtf8(targetPath));
    }

    std::string failures;
    for (const Candidate& candidate : candidates) {
        const std::string where = core::pathToUtf8(candidate.archive.dir);
        const ChunkFileCheck check = checkChunkFile(candidate.archive.dir, candidate.record);
        if (!check.ok) {
            failures += "; " + where + ": " + check.reason;
            continue;
        }
        // Placed in the target's own folder because a rename is atomic only within one file
        // system. The object lives for one loop turn, so `continue` and exceptions remove the file
        // before the next replica is tried.
        RepairTemporary temporary(createRepairTemporary(targetPath.parent_path()));
        const core::LimitedRead copied =
            copyToRepairTemporary(archive::resolveArchiveMember(candidate.archive.dir, candidate.record.filename),
                                  temporary.path(), targetPath, targetRecord.compressed_size);
        // The replica may change between its check and the copy. For a recorded size of 1000, a
        // source grown to 1200 yields 1000 bytes with beyondLimit set, and one cut to 900 yields
        // 900 bytes; both are rejected.
        if (copied.beyondLimit || copied.bytes != targetRecord.compressed_size) {
            failures += "; " + where + ": source changed size while being copied";
            continue;
        }
        // Hashes the temporary, not the source, so the proof covers the bytes about to take the
        // target's place. An empty result also compares unequal to the recorded digest and is
        // rejected.
        if (archive::sha256FileWithin(temporary.path(), targetRecord.compressed_size) != targetRecord.sha256) {
            failures += "; " + where + ": source changed content while being copied";
            continue;
        }
        // release() must follow the rename: if the rename throws, the destructor still removes the
        // temporary.
        core::renameReplacing(temporary.path(), targetPath, "atomically replacing replica chunk");
        temporary.release();
        result.replica_directory = candidate.archive.dir;
        result.bytes_copied = copied.bytes;
        result.restored = true;
        return result;
    }
    // Each entry in `failures` starts with "; ", so the reasons follow the chunk name directly.
    throw ToolError("no healthy same-ID replica contains chunk " + targetRecord.filename + failures);
}

// Problems with the list itself, such as a repeated folder or a differing ID, throw and discard
// the report. Damaged chunks are collected instead, so one call shows the state of all copies.
ReplicaSetReport validateReplicaSet(const std::vector<std::filesystem::path>& archiveDirs) {
    if (archiveDirs.empty()) throw ToolError("replica validation requires at least one archive");
    ReplicaSetReport report;
    CopyBoundaries boundaries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::vector<archive::ChunkRecord> reference;
    for (const std::filesystem::path& directory : archiveDirs) {
        const std::filesystem::path canonical = enterCopy(directory, "replica archive", boundaries);
        const auto identity = copyIdentity(canonical);
        // The first entry is the archive itself, so a match with it gets its own message before
        // the general duplicate test, which would also catch it.
        if (!seen.empty() && identity == seen.front()) {
            throw ToolError("replica " + core::pathToUtf8(directory) +
                            " is the archive itself; --replica takes a copy of the archive in another folder");
        }
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
            throw ToolError("duplicate replica directory: " + core::pathToUtf8(canonical));
        }
        seen.push_back(identity);
        const archive::ArchiveManifest manifest = archive::readCheckedManifest(canonical);
        const std::string id = replicaCompatibilityId(manifest);
        std::vector<archive::ChunkRecord> chunks = archive::validateManifestChunks(manifest);
        // True only for the first directory, since each completed turn adds a copy. That directory
        // supplies the expected ID and the chunk list.
        if (report.copies.empty()) {
            report.archive_id = id;
            reference = std::move(chunks);
        } else if (id != report.archive_id) {
            throw ToolError("replica archive ID mismatch for " + core::pathToUtf8(canonical) + " (expected " +
                            report.archive_id + ", found " + id + ")");
        }
        ReplicaCopyReport copy;
        copy.directory = canonical;
        // The first copy's records serve for all copies, as an equal ID covers the same names,
        // sizes and digests in the same order.
        for (const archive::ChunkRecord& record : reference) {
            ++copy.chunks_checked;
            ChunkFileCheck check = checkChunkFile(canonical, record);
            if (!check.ok) copy.problems.push_back({record.filename, check.problem, std::move(check.reason)});
        }
        report.copies.push_back(std::move(copy));
    }
    return report;
}

}  // namespace ovl::integrity
