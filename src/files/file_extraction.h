// Copying one entry of a filesystem inside an image (a file, or a directory with everything
// below it) into a new folder on the host, with every named stream, and an account of what was
// written in "extraction-report.ndjson". Unreadable bytes are written as zeros and reported;
// "INCOMPLETE.txt" marks the folder until the report is complete and everything is on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "fs/filesystem_reader.h"
#include "fs/image_file.h"
#include "image/image_source.h"

namespace ovl::files {

inline constexpr const char* kIncompleteMarkerName = "INCOMPLETE.txt";
inline constexpr const char* kIncompleteMarkerText =
    "Extraction did not finish. Do not treat these files as a complete recovery.\n";
inline constexpr const char* kExtractionReportName = "extraction-report.ndjson";

struct ExtractionTotals {
    std::uint64_t files = 0;              // file outputs (directories not counted)
    std::uint64_t incompleteFiles = 0;    // of those, the ones whose layout is not "intact"
    std::uint64_t bytes = 0;              // sizes of every file and stream written
    std::uint64_t streams = 0;            // named-stream outputs
    std::uint64_t incompleteStreams = 0;  // of those, the ones whose layout is not "intact"

    friend bool operator==(const ExtractionTotals&, const ExtractionTotals&) = default;
};

// Extracts `selected` (already resolved through `reader`) into the new folder `outputDirectory`
// (as the user typed it; the caller has checked that it lies outside the archive). The image
// hash and volume number go into the report's header as given. Stops at the first failure with
// a ToolError (or CancelledError), leaving the folder as it is with its marker.
ExtractionTotals extractFiles(image::ImageSource& image, fs::FilesystemReader& reader, const fs::ImageFile& selected,
                              const std::filesystem::path& outputDirectory, const std::string& imageSha256,
                              std::int32_t volumeNumber);

}  // namespace ovl::files
