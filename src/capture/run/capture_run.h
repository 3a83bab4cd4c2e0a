// One capture run as its steps share it: the archive folder, the source drive, the options and
// the journal the run keeps in step, and what the run builds as it reads (the image hash, the
// position committed so far, where the priority pass's bytes come from, the allocation plan).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "capture/journal/capture_journal.h"
#include "capture/options/archive_options.h"
#include "core/digest.h"
#include "image/allocation_plan.h"
#include "sources/drive_info.h"

namespace ovl::capture {

struct CaptureRun {
    CaptureRun(const std::filesystem::path& folder, const sources::DriveInfo& source, const ArchiveOptions& chosen,
               CaptureJournal& record)
        : archiveDir(folder), drive(source), options(chosen), journal(record) {}

    const std::filesystem::path& archiveDir;
    const sources::DriveInfo& drive;
    const ArchiveOptions& options;
    CaptureJournal& journal;
    // Of the whole raw image, earlier runs' parts included.
    core::Sha256 imageHash;
    // The raw bytes handed to the writer so far.
    std::uint64_t committedPosition = 0;
    // Where the priority pass's bytes come from: the shadow copies this run took, or the mode the
    // source was read in.
    std::string provenance;
    // The allocation plan this run used, when it planned one.
    std::optional<image::AllocationPlan> plan;
};

}  // namespace ovl::capture
