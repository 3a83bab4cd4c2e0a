// The survival documents of an archive: "README.txt" (a one-page introduction) and
// "RECOVERY.md" (the complete recovery and format reference), frozen into every completed
// archive, with copies of the published format specifications in "specs/". Once the checksum
// list covers them, a command that changes the archive first proves (and if need be restores)
// their exact listed bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/checksum_guard.h"

namespace ovl::archive {

// This build's texts, byte for byte as they are written into an archive.
std::string_view readmeText();
std::string_view recoveryText();

// Writes "README.txt" and "RECOVERY.md" into the archive, then copies the specifications.
// An external "RECOVERY.md" in `guideDir` is used only when identical to this build's text.
// Throws ToolError.
void writeArchiveGuides(const std::filesystem::path& archiveDir, const std::filesystem::path& guideDir);

// The atomic write of the recovery document; false when the write failed with a ToolError.
bool tryWriteRecoveryDocument(const std::filesystem::path& target, const void* bytes, std::size_t length);

// Copies the regular files of `guideDir`/specs into `archiveDir`/specs. Problems are logged as
// warnings; a failed walk of the source folder throws std::filesystem::filesystem_error.
void copyFormatSpecifications(const std::filesystem::path& archiveDir, const std::filesystem::path& guideDir);

// Before a command changes an existing archive: records the digests of the prior list and of
// both documents as it lists them, restores a missing or damaged document when this build's
// text has exactly the listed digest, and refuses otherwise. Throws ToolError.
ChecksumGuard preflightSurvivalDocuments(const std::filesystem::path& archiveDir);

// The same, but a document this build cannot give its listed bytes is named in `unwritable`
// (RECOVERY.md before README.txt) rather than refused; the other is still restored. While any is
// named, the list must stay as it is. A listed specs/ document that is lost or damaged is put
// back too when the file of its name in `installedSpecs` (this build's installed copies; empty
// for none) has the listed SHA-256; one that is not stays as it is. Throws ToolError for every
// other refusal.
ChecksumGuard preflightSurvivalDocuments(const std::filesystem::path& archiveDir, std::vector<std::string>& unwritable,
                                         const std::filesystem::path& installedSpecs = {});

}  // namespace ovl::archive
