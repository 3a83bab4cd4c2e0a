/*
 * Copies a grown chunk's recorded length into a temporary, hashes that copy and only then renames
 * it over the chunk, which stays untouched until that last step.
 */
#include "integrity/grown_chunk.h"

#include "archive/file_hash.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "integrity/replica_repair.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity {

bool cutGrownChunk(const std::filesystem::path& archiveDir, const archive::ChunkRecord& record) {
    const std::filesystem::path chunk = archiveDir / core::pathFromUtf8(record.filename);
    platform::FileStatus status;
    // With a recorded size of 100, a 130-byte file goes on; one of 100 or 90 bytes returns false.
    if (platform::fileStatus(chunk, status) != 0 || status.kind != platform::FileStatus::Kind::regular ||
        status.size <= record.compressed_size || record.sha256.empty()) {
        return false;
    }
    RepairTemporary cut(createRepairTemporary(chunk.parent_path()));
    // The chunk could shrink after the size check, so the copied count is compared too.
    const core::LimitedRead copied = copyToRepairTemporary(chunk, cut.path(), chunk, record.compressed_size);
    // The copy is the program's own file, made afresh: what it holds is what the rename puts in
    // place.
    if (copied.bytes != record.compressed_size ||
        archive::sha256FileWithin(cut.path(), record.compressed_size) != record.sha256) {
        return false;
    }
    core::renameReplacing(cut.path(), chunk, "cutting a grown chunk back to its recorded size");
    cut.release();
    return true;
}

}  // namespace ovl::integrity
