// The compression a capture runs with: what its options leave to the program (a level or worker
// count of 0, long-distance matching "auto") resolved once, into the journal's [options], when
// the capture starts. The encoder and the manifest take the values from the journal.
#pragma once

#include "capture/options/archive_options.h"
#include "capture/options/capture_journal_options.h"
#include "capture/options/option_limits.h"

namespace ovl::capture {

// compression_level: the option's level, or archive::kDefaultCompressionLevel for 0;
// compression_workers: the option's count, or defaultCompressionWorkers() for 0;
// compression_long_distance: on unless the option is off (auto is on).
void resolveCompressionSettings(const ArchiveOptions& options, CaptureJournalOptions& journal);

}  // namespace ovl::capture
