// Re-reads the chunks an earlier run committed: each is checked against the journal, decoded
// whole and fed, in order, into the resumed capture's raw-image hash, so a resume never builds
// on a damaged prefix. A part that passed is noted as written by this command (written_files.h):
// the list the capture ends with takes it wherever the archive folder lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_manifest.h"
#include "base/tool_error.h"

namespace ovl::capture {

// A committed part that no longer holds what the journal says it holds. The resume stops here,
// before the source is read again, and leaves the journal and the archive as they are: nothing
// about the capture has changed, only what was found.
class CommittedChunkError : public ToolError {
public:
    explicit CommittedChunkError(const std::string& message) : ToolError(message) {}
};

using ReplaySink = std::function<void(const void* data, std::size_t length)>;
// (bytes replayed so far, total raw bytes of all listed chunks)
using ReplayProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Returns the number of decoded bytes fed to the sink. Throws CommittedChunkError for a part
// that fails its checks, ToolError when the decoder cannot be set up, or CancelledError.
std::uint64_t replayCommittedChunks(const std::filesystem::path& archiveDir,
                                    const std::vector<archive::ChunkRecord>& chunks, const ReplaySink& sink,
                                    const ReplayProgress& progress);

}  // namespace ovl::capture
