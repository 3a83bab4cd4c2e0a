// What a transaction over an archive's files keeps of each file it may change, so that a
// failed transaction can put every file back byte for byte (or remove one it created).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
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

// The snapshot of the file `name` at the top of the archive folder, read as a file taken at its
// word is (readOwnFileBounded: an owner that counts, the file the door saw there), so that a
// rollback writes back only bytes the archive's accounts wrote. Throws ToolError as
// snapshotFileBytes does, and its path + " is larger than " + the limit + " and cannot be kept
// for a rollback, so it is damaged or not the archive's: move it out of the archive folder and
// run the command again, which writes a new one" when it holds more than `maxBytes` (no file the
// archive's commands write is that large; each command that keeps one writes it anew).
FileSnapshot snapshotOwnFile(const std::filesystem::path& archiveDir, std::string_view name, std::uint64_t maxBytes);

// The snapshot of a file whose bytes the command read already (and works from).
FileSnapshot snapshotOfBytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ovl::archive
