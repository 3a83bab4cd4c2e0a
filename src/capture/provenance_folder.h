// The user's folder of material about the drive (a photo of its label, a receipt), copied into
// "provenance/" of the archive directory so that it stays beside the image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "capture/journal/capture_journal.h"

namespace ovl::capture {

// The refusals of the copy, found without writing anything: the folder is not a folder, holds a
// link, holds no file, or holds a file that cannot be placed under provenance/. Run before the
// archive directory exists, so that none of them leaves a failed archive behind. Throws ToolError.
void checkProvenanceFolder(const std::filesystem::path& archiveDirectory, const std::filesystem::path& folder);

// The text the journal gives its record of the copy at most: a quarter of the largest journal a
// resume reads, so that the parts and read errors keep the rest.
inline constexpr std::uint64_t kProvenanceRecordBudgetBytes = 16u << 20;

// Copies every regular file of the folder, keeping its sub-folders, into <archive>/provenance/;
// never overwrites and never copies through a link. Throws ToolError; files copied before a
// failure stay where they are. Logs the number of files copied. Returns the copies as the
// journal records them: each file whose path it can record, with the size and SHA-256 of the
// bytes written, as long as the records' text stays within `recordBudget` bytes.
std::vector<CaptureProvenanceFile> copyProvenanceFolder(const std::filesystem::path& archiveDirectory,
                                                        const std::filesystem::path& folder,
                                                        std::uint64_t recordBudget = kProvenanceRecordBudgetBytes);

// The copy again after a run stopped during it: whatever that run left in provenance/ is removed
// first. Throws ToolError.
std::vector<CaptureProvenanceFile> redoProvenanceCopy(const std::filesystem::path& archiveDirectory,
                                                      const std::filesystem::path& folder);

// A resume's claim on the copy an earlier run of the capture finished: each recorded file that
// is still that copy (the same size and SHA-256, read through one descriptor that no link led
// to) counts as written by this run, so that the archive's list takes it even where other
// accounts may add files. Anything else is left to the list's own rule. Throws ToolError when a
// file cannot be read, CancelledError on a cancel.
void claimCopiedProvenance(const std::filesystem::path& archiveDirectory,
                           const std::vector<CaptureProvenanceFile>& copied);

}  // namespace ovl::capture
