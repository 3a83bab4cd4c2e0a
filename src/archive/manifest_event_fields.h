// The manifest's fields in a porcelain event, in one order for every command that shows an
// archive (info, health): the capture's identity and provenance, the source, the sizes, the read
// errors, the rescue and the source's health.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_manifest.h"

namespace ovl::archive {

// What the event carries beside the manifest's own values: derived from it or found in the folder.
struct ManifestEventFacts {
    std::string_view archiveId;  // replica compatibility ID
    std::uint64_t compressedSize = 0;
    std::uint64_t readErrorBytes = 0;
    bool filesIndex = false;     // "files.sha256" exists
    bool skippedReport = false;  // "files.skipped.txt" exists
    bool signatureDeclared = false;
};

// `summary` leaves out the capture's host, label and notes, the drive's serial, the compressed
// size, the redundancy and the rescue's passes and final bad bytes; `full` has them all.
enum class ManifestEventDetail { summary, full };

// Appends the fields from "tool" to "signature_declared".
void appendManifestEventFields(std::string& event, const ArchiveManifest& m, const ManifestEventFacts& facts,
                               ManifestEventDetail detail);

}  // namespace ovl::archive
