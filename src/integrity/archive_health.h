// What the health command knows of one archive before and after its verify pass: the facts read
// from the status file, the manifest and the folder, the warnings that make an archive that
// verifies still worth a keeper's attention, and the health event fields a supervisor shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_manifest.h"
#include "integrity/archive_verification.h"

namespace ovl::integrity {

struct ArchiveHealthFacts {
    std::filesystem::path archiveDir;  // as given
    std::string state;                 // the status file's "state"; empty when missing
    std::string stateUpdatedUtc;       // its "updated_utc"; empty when missing
    archive::ArchiveManifest manifest;
    std::string archiveId;  // replica compatibility ID
    std::uint64_t readErrorBytes = 0;
    bool filesIndex = false;     // "files.sha256" exists
    bool skippedReport = false;  // "files.skipped.txt" exists
};

// The facts are gathered in two steps so that the status lines can be shown before a manifest
// that cannot be read stops the command.
// Reads the status file's state and time; a missing file or key reads as empty. Never throws.
ArchiveHealthFacts readArchiveHealthStatus(const std::filesystem::path& archiveDir);
// Reads the manifest, identifies the archive, sums the read-error regions and looks for the
// file-index documents. Throws the manifest reader's or the identity's ToolError.
void readArchiveHealthIdentity(ArchiveHealthFacts& facts);

// The warnings of an archive that verified, in their fixed order.
std::vector<std::string> archiveHealthWarnings(const ArchiveHealthFacts& facts, const VerifyResult& result);

// The history detail of a passed check: what was verified, then the warnings in parentheses.
std::string archiveHealthDetail(bool rawImageVerified, const std::vector<std::string>& warnings);

// The key=value lines printed before the verify pass (without porcelain), each ending in '\n':
// those of the status file, then those of the manifest and the folder.
std::string archiveHealthStatusLines(const ArchiveHealthFacts& facts);
std::string archiveHealthIdentityLines(const ArchiveHealthFacts& facts);

// Appends the health event fields to an event under construction.
void writeHealthEvent(const ArchiveHealthFacts& facts, std::string& event);

}  // namespace ovl::integrity
