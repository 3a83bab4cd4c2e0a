// The space and safety checks of a capture's destination, made before a capture starts and again
// before a resume continues it: the facts about where the archive goes, and the findings that
// refuse the capture unless an option overrides them.
#pragma once

#include <cstdint>
#include <filesystem>

#include "capture/options/archive_options.h"
#include "sources/destination_checks.h"
#include "sources/drive_info.h"

namespace ovl::capture {

// The facts of the folder for a capture of `bytesToCapture` more source bytes; with
// allocation_priority the estimate also holds room for the priority cache (the source size).
// Throws ToolError "allocation-priority space estimate overflow".
sources::DestinationFacts captureDestinationFacts(const std::filesystem::path& folder, const sources::DriveInfo& source,
                                                  std::uint64_t bytesToCapture, const ArchiveOptions& options);

// Logs the advisory findings and those the flags override ("Destination (overridden): "); any
// other finding throws ToolError "destination check failed: " + its detail, with the option
// that overrides it where there is one.
void applyDestinationFindings(const sources::DestinationFacts& facts, bool allowDestinationOnSource,
                              bool allowLowSpace);

}  // namespace ovl::capture
