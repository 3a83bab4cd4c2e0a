// Renders an ArchiveManifest as the exact text of "manifest.toml" and writes it.
#pragma once

#include <filesystem>
#include <string>

#include "archive/archive_manifest.h"

namespace ovl::archive {

// The whole text of "manifest.toml" for the record, line feeds only.
std::string renderManifest(const ArchiveManifest& manifest);

// Replaces "manifest.toml" in the archive directory with the rendered text, atomically and
// flushed to stable storage. Throws ToolError.
void writeManifest(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

}  // namespace ovl::archive
