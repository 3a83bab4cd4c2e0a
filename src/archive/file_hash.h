// Hashing one file of an archive (or of a mounted volume) as lower-case hex: SHA-256 for the
// archive's own lists, or any algorithm of a provider's listing. Every hash reads the file as
// core/limited_read.h does: a cancel ends it between blocks, whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/digest.h"
#include "core/limited_read.h"

namespace ovl::archive {

// Files are read in blocks of this size through one buffer.
inline constexpr std::size_t kFileHashBlockSize = core::kLimitedReadBlock;

// SHA-256 of the file's bytes. Throws ToolError "failed to open for hashing: " + path when the
// file cannot be opened (a path refused for a symbolic link inside an archive folder throws that
// refusal instead), and "error reading " + path + " for hashing (errno N: text)" when a
// read fails part-way (a digest of part of a file is never returned); CancelledError "cancelled
// by user during hashing " + path.
std::string sha256File(const std::filesystem::path& path);

// SHA-256 of an open file's bytes from its start; `shown` names it in the same messages.
std::string sha256OpenFile(int fd, const std::filesystem::path& shown);

// The SHA-256 of an open file that holds at most `limit` bytes (the size the manifest records
// for a chunk), or nothing, without reading past the limit, when it holds more. Throws as
// sha256OpenFile does.
std::optional<std::string> sha256OpenFileWithin(int fd, const std::filesystem::path& shown, std::uint64_t limit);
// The same for a path, opened as sha256File opens it.
std::optional<std::string> sha256FileWithin(const std::filesystem::path& path, std::uint64_t limit);

// The same with SHA-256, SHA-1 or MD5.
std::string hashFile(const std::filesystem::path& path, core::HashAlgorithm algorithm);

}  // namespace ovl::archive
