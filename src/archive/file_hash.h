// Hashing one file of an archive (or of a mounted volume) as lower-case hex: SHA-256 for the
// archive's own lists, or any algorithm of a provider's listing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/digest.h"

namespace ovl::archive {

// Files are read in blocks of this size through one buffer.
inline constexpr std::size_t kFileHashBlockSize = std::size_t{1} << 20;

// SHA-256 of the file's bytes. Throws ToolError "failed to open for hashing: " + path when the
// file cannot be opened (a path refused for a symbolic link inside an archive folder throws that
// refusal instead), and "error reading " + path + " for hashing (errno N: text)" when a
// read fails part-way (a digest of part of a file is never returned).
std::string sha256File(const std::filesystem::path& path);

// SHA-256 of an open file's bytes from its start; `shown` names it in the same messages.
std::string sha256OpenFile(int fd, const std::filesystem::path& shown);

// The same with SHA-256, SHA-1 or MD5.
std::string hashFile(const std::filesystem::path& path, core::HashAlgorithm algorithm);

}  // namespace ovl::archive
