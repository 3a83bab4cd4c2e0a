// Whole-file reads for the signature calls: the manifest that is signed or checked, and its
// detached signature.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ovl::archive {

// The largest file the signature calls take, as the signing interfaces count lengths in 32 bits.
inline constexpr std::uint64_t kCmsFileSizeLimit = 0xFFFFFFFFu;

// The file's bytes. Throws ToolError "failed to open file for reading: ", "failed to determine
// file size: ", "file is too large for the host CMS APIs: " or "failed to read file: ", each
// followed by the path (a folder cannot be opened for reading).
std::vector<std::uint8_t> readFileForCms(const std::filesystem::path& path);

}  // namespace ovl::archive
