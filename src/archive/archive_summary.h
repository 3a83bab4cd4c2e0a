// "SUMMARY.txt": the one-page plain-text account of a completed archive that the capture leaves
// in the archive directory for a person, rendered from the manifest record alone.
#pragma once

#include <filesystem>
#include <string>

#include "archive/archive_manifest.h"

namespace ovl::archive {

inline constexpr const char* kSummaryFileName = "SUMMARY.txt";

// The text of "SUMMARY.txt". Values are inserted as they stand; lines end with a line feed.
std::string renderTextSummary(const ArchiveManifest& manifest);

// Writes "SUMMARY.txt" in the archive directory through the atomic writer (label "archive
// summary"); its ToolError propagates and leaves any earlier summary in place.
void writeSummaryFile(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

}  // namespace ovl::archive
