// "files.sha256": the SHA-256 of every regular file visible through a mounted view of the
// archived volume, with paths relative to the mounted root, in the two-space layout of
// checksum tools; and "files.skipped.txt", present when the catalog is partial, naming what
// was left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace ovl::integrity {

// Called after each file with (files hashed so far, files to hash).
using FileIndexProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Refuses a mounted root that is not a folder this run can list, or that holds the archive
// directory (whose new list would then name itself); returns the root's canonical path. Throws
// ToolError "mounted root is not a directory: <root>", "archive directory must not be inside
// mounted root when writing files.sha256" or "failed to enumerate mounted root <root>: <reason>".
std::filesystem::path requireMountedRoot(const std::filesystem::path& mountedRoot,
                                         const std::filesystem::path& archiveDir);

// Checks the root as requireMountedRoot does, walks it, hashes every regular file and writes
// both files into the archive directory; returns the number of catalog lines. Lines are sorted by the bytes of the
// path. A link to a file is listed under its target's path; a link whose target lies outside the mounted root is
// skipped and recorded, as is a name holding a line break and any path the list's reader would refuse or read back
// differently (so a written list always loads). Every digest is computed before anything is written. Throws ToolError;
// CancelledError between files.
std::uint64_t indexMountedFiles(const std::filesystem::path& mountedRoot, const std::filesystem::path& archiveDir,
                                const FileIndexProgress& progress);

}  // namespace ovl::integrity
