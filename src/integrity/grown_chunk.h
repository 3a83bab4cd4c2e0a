// A chunk that only grew: longer than manifest.toml records, with its leading recorded-size bytes
// still the recorded ones (bytes written past its end, a copy that appended). Those bytes are the
// chunk; repair cuts it back to them, written as every repaired chunk is, so that a kill at any
// instant leaves either the grown chunk or the cut one. Readers still refuse a grown chunk.
#pragma once

#include <filesystem>

#include "archive/archive_manifest.h"

namespace ovl::integrity {

// True when the chunk of `record` was a regular file longer than the record and its first
// recorded-size bytes have the recorded SHA-256: those bytes, copied to a repair temporary beside
// it (replica_repair.h) that takes the chunk's owner and mode and is flushed, then replace the
// chunk by one rename. False, with the chunk as it was, otherwise. Nothing past the recorded size
// is read. Throws ToolError when the temporary cannot be written or renamed, CancelledError.
bool cutGrownChunk(const std::filesystem::path& archiveDir, const archive::ChunkRecord& record);

}  // namespace ovl::integrity
