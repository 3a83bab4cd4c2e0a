// What makes a folder an archive folder, known below the archive format's own layer: every output
// the program makes is refused inside one (core/output_folder.h), so the layer that makes outputs
// must recognise one when it meets it.
#pragma once

#include <filesystem>
#include <string_view>

namespace ovl::core {

// The archive's manifest; the format's own layers name it through this.
inline constexpr const char* kManifestFileName = "manifest.toml";
// The capture's journal (a folder that holds one is an archive still being made); the capture
// names it through this.
inline constexpr std::string_view kCaptureJournalName = "capture-state.toml";

// Whether the folder holds an archive, finished or not: an entry of any kind named manifest.toml
// or capture-state.toml, owned by root, this account or the folder's owner. A folder that cannot
// be searched, or that does not exist, holds none. An entry of another account's is no archive: in
// a folder that every account may add to (/tmp), anyone could otherwise plant one and have every
// output below it refused. Nothing is refused here: a command that writes somewhere asks this of
// its output.
bool holdsArchive(const std::filesystem::path& folder);

// The nearest folder that holds an archive: `path` itself or a folder above it, once resolved as
// far as it exists (links and dot components followed); empty when there is none, or when the
// path cannot be resolved.
std::filesystem::path enclosingArchiveFolder(const std::filesystem::path& path);

}  // namespace ovl::core
