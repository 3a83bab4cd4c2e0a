// Renders an ArchiveManifest as the exact text of "manifest.toml" and writes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "archive/archive_manifest.h"

namespace ovl {

// TOML basic-string escaping, byte by byte. Invalid UTF-8 first becomes U+FFFD so that the
// file stays valid TOML.
std::string escapeManifestString(std::string_view text);
// A double quote, the escaped text, a double quote.
std::string quoteManifestString(std::string_view text);

// The whole text of "manifest.toml" for the record, line feeds only.
std::string renderManifest(const ArchiveManifest& manifest);

// Replaces "manifest.toml" in the archive directory with the rendered text, atomically and
// flushed to stable storage. Throws ToolError.
void writeManifest(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

}  // namespace ovl
