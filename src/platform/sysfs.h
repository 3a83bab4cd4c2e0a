// Reading sysfs, udev's database and /proc: small attribute files, directory listings and links.
// Every function takes the full path, so that callers can point them at a fake tree. Reads
// that block (a hung attribute) can be broken by interruptThread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovl::platform {

// The file's bytes, at most `limit` of them; empty when it is missing or unreadable.
std::optional<std::string> readSysfsBytes(const std::filesystem::path& path, std::size_t limit);

// The attribute's text without leading and trailing white space (attributes end in a newline
// and SCSI strings are padded with blanks); empty when missing or unreadable. At most 64 KiB.
std::optional<std::string> readSysfsAttribute(const std::filesystem::path& path);

// Names of the directory's entries in byte order; empty when it cannot be listed.
std::vector<std::string> listSysfsDirectory(const std::filesystem::path& path);

// The path with every link resolved; empty when it does not exist.
std::optional<std::filesystem::path> resolveSysfsPath(const std::filesystem::path& path);

// True when the path exists (following links); false also when it cannot be examined.
bool sysfsEntryExists(const std::filesystem::path& path);

}  // namespace ovl::platform
