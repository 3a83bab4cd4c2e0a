// The verification pass over "MANIFEST.sha256": every listed file is hashed and compared, and
// every file of the archive must be listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/archive_file_walk.h"

namespace ovl::archive {

// Called after each listed file with (bytes done, bytes total).
using ChecksumProgress = std::function<void(std::uint64_t, std::uint64_t)>;
// The sizes manifest.toml records for members (its chunks), by recordedSizeKey of their paths.
using RecordedSizes = std::unordered_map<std::string, std::uint64_t>;
// The key of an archive-relative path in RecordedSizes, however the list or the manifest spells it.
std::string recordedSizeKey(std::string_view path);

// The words verify refuses an archive with when its MANIFEST.sha256 is missing or unreadable.
std::string missingChecksumListMessage(const std::filesystem::path& archiveDir);

// Returns the number of list lines hashed; throws ToolError at the first problem:
// missingChecksumListMessage; "malformed MANIFEST.sha256 line: " + an excerpt of it;
// "unsafe archive-relative checksum path: " + path (absolute, "..", a drive, a link leading out
// of the archive, or not a regular file: refused before anything is read);
// "SHA-256 mismatch for " + path + " (expected " + listed + ", got " + computed + ")";
// "failed to open for hashing: " + path for a missing file;
// "MANIFEST.sha256 contains duplicate entry: " + path for a path listed twice (before anything
// is hashed); "extra file not listed in MANIFEST.sha256: " + path, followed by
// " (not a regular file)" for a FIFO, socket or device node; "chunk " + path + " size mismatch:
// manifest says N but file is M bytes" (or "is larger", when it grew while read) for a file
// larger than `recorded` says, which is never read past that size. CancelledError between files
// and between the blocks of one.
std::uint64_t verifyArchiveChecksums(const std::filesystem::path& archiveDir, const ChecksumProgress& progress,
                                     const RecordedSizes& recorded = {});

// The rule of which files MANIFEST.sha256 must list: every member of the archive
// (listArchiveMembers, so a FIFO, socket or device node too) but the list itself and
// "archive.log". Returns the first, in path order, for which `isListed` (given its
// archive-relative text) is false; failures as listArchiveMembers.
std::optional<ArchiveFile> firstUnlistedMember(const std::filesystem::path& archiveDir,
                                               const std::function<bool(const std::string&)>& isListed);

}  // namespace ovl::archive
