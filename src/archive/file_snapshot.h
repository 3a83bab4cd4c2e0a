// What a transaction over an archive's files keeps of each file it may change, so that a
// failed transaction can put every file back byte for byte (or remove one it created).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ovl::archive {

struct FileSnapshot {
    std::filesystem::path path;
    bool existed = false;
    std::vector<std::uint8_t> bytes;  // the exact content when `existed`

    // Writes the bytes back atomically (labelled with the file's name), or removes the file when it
    // did not exist (already absent is fine). Throws ToolError; a failed removal reads
    // "failed to remove transactional file " + path + ": " + the system's message.
    void restore() const;
};

// Throws ToolError "failed to inspect " + path + ": " + message, "failed to open " + path +
// " for transactional snapshot", "failed to determine snapshot size for " + path, or
// "failed to snapshot exact bytes of " + path; inside an archive folder's boundary a symbolic
// link there is refused with the refusal's text.
FileSnapshot snapshotFileBytes(const std::filesystem::path& path);

}  // namespace ovl::archive
