// The verification pass over "MANIFEST.sha256": every listed file is hashed and compared, and
// every file of the archive must be listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "archive/archive_file_walk.h"

namespace ovl::archive {

// Called after each listed file with (bytes done, bytes total).
using ChecksumProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Returns the number of list lines hashed; throws ToolError at the first problem:
// "MANIFEST.sha256 not found in " + dir; "malformed MANIFEST.sha256 line: " + an excerpt of it;
// "unsafe archive-relative checksum path: " + path (absolute, "..", a drive, a link leading out
// of the archive, or not a regular file: refused before anything is read);
// "SHA-256 mismatch for " + path + " (expected " + listed + ", got " + computed + ")";
// "failed to open for hashing: " + path for a missing file;
// "MANIFEST.sha256 contains duplicate entry: " + path for a path listed twice (before anything
// is hashed); "extra file not listed in MANIFEST.sha256: " + path, followed by
// " (not a regular file)" for a FIFO, socket or device node. CancelledError between files.
std::uint64_t verifyArchiveChecksums(const std::filesystem::path& archiveDir, const ChecksumProgress& progress);

// The rule of which files MANIFEST.sha256 must list: every member of the archive
// (listArchiveMembers, so a FIFO, socket or device node too) but the list itself and
// "archive.log". Returns the first, in path order, for which `isListed` (given its
// archive-relative text) is false; failures as listArchiveMembers.
std::optional<ArchiveFile> firstUnlistedMember(const std::filesystem::path& archiveDir,
                                               const std::function<bool(const std::string&)>& isListed);

}  // namespace ovl::archive
