/*
 * Opens a chunk file and reads exact byte ranges from it by offset, turning a short or failed read
 * into an exception that names the file.
 */
#include "archive/chunk_file.h"

#include <limits>
#include <string>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/file_read.h"

namespace ovl::archive {

bool ChunkFile::open(const std::filesystem::path& path) {
    path_ = path;
    return platform::openForReading(path, handle_) == 0;
}

void readChunkBytes(const ChunkFile& file, std::uint64_t offset, std::vector<std::uint8_t>& buffer,
                    std::size_t length) {
    buffer.resize(length);
    // The length is subtracted from the limit, not added to the offset, where the sum could wrap:
    // for 16 bytes the last offset allowed is the signed 64-bit maximum less 16.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - length) {
        throw ToolError("cannot seek to offset " + std::to_string(offset) + " in " + core::pathToUtf8(file.path()));
    }
    std::size_t got = 0;
    const int error = platform::readAt(file.descriptor(), offset, buffer.data(), length, got);
    // The count decides, not the error: at the end of the file a read can fall short with no error
    // set.
    if (got < length) {
        std::string message = "short read at offset " + std::to_string(offset) + " in " +
                              core::pathToUtf8(file.path()) + " (wanted " + std::to_string(length) + ", got " +
                              std::to_string(got) + ")";
        if (error != 0) message += " (" + platform::formatSystemError(error) + ")";
        throw ToolError(message);
    }
}

}  // namespace ovl::archive
