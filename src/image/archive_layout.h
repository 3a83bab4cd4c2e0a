// The trusted read of an archive's manifest for the reading commands: nothing in the archive
// directory is believed until "manifest.toml" matches its line in "MANIFEST.sha256".
#pragma once

#include <filesystem>

#include "archive/archive_manifest.h"

namespace ovl::image {

inline constexpr std::uint64_t kMaxLayoutManifestBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxLayoutChecksumListBytes = std::uint64_t{32} << 20;

// Both files must be regular (links do not count) and within their budgets, else "manifest
// exceeds the reader's 16 MiB limit"; a manifest the list does not vouch for gives "cannot
// trust archive layout: " + why. File-system failures other than a missing file propagate.
ArchiveManifest loadArchiveLayout(const std::filesystem::path& directory);

}  // namespace ovl::image
