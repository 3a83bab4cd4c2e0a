// The user's folder of material about the drive (a photo of its label, a receipt), copied into
// "provenance/" of the archive directory so that it stays beside the image.
#pragma once

#include <filesystem>

namespace ovl {

// Copies every regular file of the folder, keeping its sub-folders, into <archive>/provenance/;
// never overwrites and never copies through a link. Throws ToolError; files copied before a
// failure stay where they are. Logs the number of files copied.
void copyProvenanceFolder(const std::filesystem::path& archiveDirectory, const std::filesystem::path& folder);

}  // namespace ovl
