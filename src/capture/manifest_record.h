// The manifest of a finished capture, built from its journal and what the capture run found.
#pragma once

#include <optional>
#include <string>

#include "archive/archive_manifest.h"
#include "capture/capture_payload.h"
#include "capture/journal/capture_journal.h"
#include "sources/drive_health_evidence.h"

namespace ovl::capture {

// `healthFileHash` and `health` are used only when drive health was recorded; an empty
// `signerFingerprint` means the manifest is not signed.
archive::ArchiveManifest buildManifestRecord(const CaptureJournal& journal, const ImagingOutcome& outcome,
                                             const std::string& healthFileHash,
                                             const std::optional<sources::DriveHealthEvidence>& health,
                                             const std::string& signerFingerprint);

// The word a guarded volume gets in the manifest: "locked-and-dismounted", "locked" or
// "not-guarded".
std::string volumeGuardResult(const sources::SourceVolume& volume);

}  // namespace ovl::capture
