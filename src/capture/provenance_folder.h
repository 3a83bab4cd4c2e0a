// The user's folder of material about the drive (a photo of its label, a receipt), copied into
// "provenance/" of the archive directory so that it stays beside the image.
#pragma once

#include <filesystem>

namespace ovl::capture {

// The refusals of the copy, found without writing anything: the folder is not a folder, holds a
// link, holds no file, or holds a file that cannot be placed under provenance/. Run before the
// archive directory exists, so that none of them leaves a failed archive behind. Throws ToolError.
void checkProvenanceFolder(const std::filesystem::path& archiveDirectory, const std::filesystem::path& folder);

// Copies every regular file of the folder, keeping its sub-folders, into <archive>/provenance/;
// never overwrites and never copies through a link. Throws ToolError; files copied before a
// failure stay where they are. Logs the number of files copied.
void copyProvenanceFolder(const std::filesystem::path& archiveDirectory, const std::filesystem::path& folder);

// The copy again after a run stopped during it: whatever that run left in provenance/ is removed
// first. Throws ToolError.
void redoProvenanceCopy(const std::filesystem::path& archiveDirectory, const std::filesystem::path& folder);

}  // namespace ovl::capture
