// The journal of a new capture: who, when, which source (with its identity samples) and every
// option that shapes the archive's bytes.
#pragma once

#include "capture/journal/capture_journal.h"
#include "capture/options/archive_options.h"

namespace ovl::capture {

// The journal of a new capture, state "initializing", not yet saved. Reads the source's
// identity samples.
CaptureJournal initializeCaptureJournal(const ArchiveOptions& options, const sources::DriveInfo& drive);

}  // namespace ovl::capture
