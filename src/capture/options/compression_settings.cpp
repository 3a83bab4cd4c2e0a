/*
 * Turns the compression choices into the concrete values the journal keeps; it checks no range, so
 * validateArchiveOptions has to accept the options first.
 */
#include "capture/options/compression_settings.h"

#include "capture/encode/zstd_encoder.h"

namespace ovl::capture {

void resolveCompressionSettings(const ArchiveOptions& options, CaptureJournalOptions& journal) {
    journal.compression_level = options.zstd_level != 0 ? options.zstd_level : archive::kDefaultCompressionLevel;
    journal.compression_workers = options.zstd_threads != 0 ? options.zstd_threads : defaultCompressionWorkers();
    journal.compression_long_distance = options.zstd_long != LongMatchingMode::Off;
}

}  // namespace ovl::capture
