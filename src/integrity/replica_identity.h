// The replica compatibility ID: the SHA-256 of a canonical text of the fields that define an
// archive's image and chunk files. Two archive directories with equal IDs hold interchangeable
// chunk files. It is computed from content and never stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manifest.h"
#include "archive/manifest_check.h"

namespace ovl::integrity {

// One line: key ":" byte length ":" value "\n".
void appendCanonicalField(std::string& text, std::string_view key, std::string_view value);
void appendCanonicalField(std::string& text, std::string_view key, std::uint64_t value);

// The canonical text and its SHA-256 as 64 lower-case hex digits. Throw ToolError for an
// invalid image digest or chunk list.
std::string replicaCompatibilityText(const archive::ArchiveManifest& manifest);
std::string replicaCompatibilityId(const archive::ArchiveManifest& manifest);

}  // namespace ovl::integrity
