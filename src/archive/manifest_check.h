// The one check of "manifest.toml" that every command reading an archive makes before it trusts
// the record: the manifest must describe an image (its digest, a complete chunk list adding up to
// a raw size above zero), so that no command accepts an archive another one refuses.
#pragma once

#include <filesystem>
#include <vector>

#include "archive/archive_manifest.h"

namespace ovl::archive {

// The manifest's chunk list checked (complete, unique, safely named, adding up to the raw
// image size) with names normalised and digests lower-cased. Throws ToolError.
std::vector<ChunkRecord> validateManifestChunks(const ArchiveManifest& manifest);

// ToolError "invalid manifest.toml in " + the archive directory + ": " + the first rule broken
// ("archive raw image SHA-256 must be exactly 64 hexadecimal characters", "archive manifest has
// no image chunks", ...).
void checkArchiveManifest(const std::filesystem::path& archiveDir, const ArchiveManifest& manifest);

// readManifest, then checkArchiveManifest; the chunk list comes back as validateManifestChunks
// gives it (names normalised, digests in lower case).
ArchiveManifest readCheckedManifest(const std::filesystem::path& archiveDir);

}  // namespace ovl::archive
