// The replica compatibility ID: the SHA-256 of a canonical text of the fields that define an
// archive's image and chunk files. Two archive directories with equal IDs hold interchangeable
// chunk files. It is computed from content and never stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manifest.h"

namespace ovl {

// One line: key ":" byte length ":" value "\n".
void appendCanonicalField(std::string& text, std::string_view key, std::string_view value);
void appendCanonicalField(std::string& text, std::string_view key, std::uint64_t value);

// The manifest's chunk list checked (complete, unique, safely named, adding up to the raw
// image size) with names normalised and digests lower-cased. Throws ToolError.
std::vector<ChunkRecord> validateManifestChunks(const ArchiveManifest& manifest);

// The canonical text and its SHA-256 as 64 lower-case hex digits. Throw ToolError for an
// invalid image digest or chunk list.
std::string replicaCompatibilityText(const ArchiveManifest& manifest);
std::string replicaCompatibilityId(const ArchiveManifest& manifest);

}  // namespace ovl
