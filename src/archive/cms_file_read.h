// Whole-file reads for the signature calls: the manifest that is signed or checked, and its
// detached signature.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace ovl::archive {

// The largest file the signature calls take, as the signing interfaces count lengths in 32 bits.
inline constexpr std::uint64_t kCmsFileSizeLimit = 0xFFFFFFFFu;

// The file's bytes. Throws ToolError "failed to open file for reading: ", "failed to determine
// file size: ", "file is too large for the host CMS APIs: " or "failed to read file: ", each
// followed by the path (a folder cannot be opened for reading).
std::vector<std::uint8_t> readFileForCms(const std::filesystem::path& path);

// The same for the file `name` at the top of the archive folder that the command takes at its
// word (the manifest), opened as checked_file.h holds such a file: its owner must count and it
// must be the file the door saw there (or one this command wrote since).
std::vector<std::uint8_t> readOwnFileForCms(const std::filesystem::path& archiveDir, std::string_view name);

}  // namespace ovl::archive
