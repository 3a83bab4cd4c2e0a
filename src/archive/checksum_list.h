// Building "MANIFEST.sha256", the integrity promise of an archive directory: the SHA-256 of
// every regular file of the archive except the root list itself and the root "archive.log", in
// the two-space layout that standard checksum tools check. It replaces the prior list
// atomically, and with a guard only when the survival documents and the prior list stayed as
// the command's preflight found them. A file the prior list does not name is taken only when it
// could be the archive's own (archive_own_files.h); every build, guarded or not, writes the list
// of the files it takes and then throws ForeignFilesError naming the others (foreignFilesProblem),
// as for a fault the command cannot mend.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "archive/checksum_guard.h"

namespace ovl::archive {

// Builds the list for the archive as it now stands and replaces "MANIFEST.sha256". With a
// guard (may be null) it throws instead of writing when "RECOVERY.md", "README.txt" or the
// prior list changed while the list was being built, and when a file the prior list names that
// this command did not write no longer holds its listed bytes ("refusing to replace
// MANIFEST.sha256 because " + its path + " changed while the new inventory was being built; take
// it from another copy of this archive, then run the command again"). Nothing is written when
// anything fails.
void buildChecksumList(const std::filesystem::path& archiveDir, const ChecksumGuard* guard);

// The digests one build computed, each with the size and modification time its file had, so
// that a second build soon after, by the process that wrote every file, hashes only the files
// that are new or have changed since.
struct ChecksumListDigests {
    struct Known {
        std::string digest;
        std::uint64_t size = 0;
        std::filesystem::file_time_type modified;
    };
    std::map<std::string, Known> files;  // by archive-relative path
};

// Records `digest` as the SHA-256 of the archive-relative `relative`, a file the caller wrote and
// hashed as it wrote it, with the size and modification time the file has now: the next build
// takes it instead of reading the file again. Nothing is recorded when the file's size is not
// `size` or its status cannot be read (the build then hashes it).
void noteWrittenDigest(ChecksumListDigests& digests, const std::filesystem::path& archiveDir,
                       const std::string& relative, std::uint64_t size, const std::string& digest);

// For callers that have just written every file themselves (capture finalization, the image
// catalog's refresh). With `digests`, files it lists unchanged are not hashed again, and it
// then holds this build's digests.
void buildChecksumListUnguarded(const std::filesystem::path& archiveDir, ChecksumListDigests* digests = nullptr);

// The rebuild that ends every command that changed an existing archive: checks the guard
// against the archive first, then builds under it.
void replaceChecksumList(const std::filesystem::path& archiveDir, const ChecksumGuard& guard);

// Writes the archive's status (writeArchiveStatus) for a command that may stop before it
// rebuilds the list, and gives the status's line in "MANIFEST.sha256" the new file's SHA-256 at
// once, keeping every other byte of the list: an archive that verified before still verifies
// when the command stops, and the next verify names the real fault rather than the status. Where
// the list cannot follow (it is another account's, cannot be read, is malformed or names no
// status), the status is left as it was, with a warning; where there is no list, nothing is
// listed and the status is written. Returns the SHA-256 of the list when it was rewritten (the
// command's guard then takes it as the prior list), else "". Throws ToolError when a write fails.
std::string writeStatusBesideList(const std::filesystem::path& archiveDir, std::string_view state,
                                  std::string_view detail);

}  // namespace ovl::archive
