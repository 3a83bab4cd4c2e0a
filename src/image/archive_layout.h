// The trusted read of an archive's manifest for the reading commands: nothing in the archive
// directory is believed until "manifest.toml" matches its line in "MANIFEST.sha256".
#pragma once

#include <filesystem>

#include "archive/archive_manifest.h"

namespace ovl::image {

inline constexpr std::uint64_t kMaxLayoutManifestBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxLayoutChecksumListBytes = std::uint64_t{32} << 20;

// The folder must read as a finished archive (requireArchiveFolder). Both files must exist
// ("<name> is missing from the archive directory " + folder), be regular files, links not
// counting ("<name> is not a regular file: " + path), and keep within their budgets, else
// "manifest exceeds the reader's 16 MiB limit"; a manifest the list does not vouch for gives
// "cannot trust archive layout: " + why. Other file-system failures propagate.
archive::ArchiveManifest loadArchiveLayout(const std::filesystem::path& directory);

}  // namespace ovl::image
