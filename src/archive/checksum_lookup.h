// Trusting single files of an archive through "MANIFEST.sha256": the lookup of one entry and
// the two checks built on it. None of them throws for a problem of the list, the path or the
// file: each returns false with a one-sentence reason, and the caller decides.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ovl::archive {

// Validates the whole list and finds the digest of one archive-relative path (normalised
// lexically first; "./x" and "d/../x" find "x"). An empty, absolute, rooted or drive path, or
// one that leaves the archive, fails with "unsafe archive-relative checksum path: " + path
// before the list is opened; a list refused for a symbolic link inside the archive fails with
// that refusal's text. Both out-strings are cleared on entry.
bool lookupChecksumEntry(const std::filesystem::path& archiveDir, const std::filesystem::path& relPath,
                         std::string& outDigest, std::string& outError);

// True when the SHA-256 of the bytes equals the listed digest of the path.
bool checkStoredChecksum(const std::filesystem::path& archiveDir, const std::filesystem::path& relPath,
                         const void* bytes, std::size_t size, std::string& outError);

// True when the archive's file is a regular file, inside the archive once links are followed,
// whose SHA-256 equals its listed digest. Inside the archive's boundary no link is followed: the
// failure is then the refusal's text.
bool verifyChecksummedFile(const std::filesystem::path& archiveDir, const std::filesystem::path& relPath,
                           std::string& outError);

}  // namespace ovl::archive
