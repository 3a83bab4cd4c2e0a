// The capture journal's [options] table as a record of its own, so that the option table, which
// fills it from the command line's options and back, does not depend on the whole journal.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive_manifest.h"

namespace ovl::capture {

// The stem of every part's name a capture writes ("image.img.zst.part0001", ...).
inline constexpr const char* kImageBaseName = "image.img.zst";

// The [options] table: every option that shapes the archive's bytes, as the capture runs with
// it. The compression settings are resolved into it once, when the capture starts
// (capture/options/compression_settings.h); the encoder, the chunk parts and the manifest take
// them from here, on every run of the capture. A journal without the optional keys reads as one
// worker, no long-distance matching and one frame per chunk.
struct CaptureJournalOptions {
    std::string compression = "zstd";
    std::int32_t compression_level = archive::kDefaultCompressionLevel;
    std::int32_t compression_workers = 1;
    bool compression_long_distance = false;
    std::uint64_t chunk_size = 0;
    std::uint64_t frame_span_bytes = 0;
    std::string image_base_name = kImageBaseName;
    std::int32_t par2_redundancy_percent = 100;
    bool skip_par2 = false;
    bool skip_verify = false;
    bool allow_system_drive = false;
    bool skip_drive_health = false;
    std::string signer_fingerprint;
    std::string rescue_mode = "off";
    bool allocation_priority = false;
    std::uint32_t max_consecutive_block_failures = 0;
    bool snapshot_unlocked_bitlocker = false;
    std::string source_image;
    std::string source_image_format;
    std::string source_map;       // the map's file name, as the manifest gives it
    std::string source_map_path;  // its absolute path, for a resume to read it again; written when set
    // The absolute path of the --provenance-dir folder while its copy into provenance/ has not
    // finished, for a resume to copy it again; written when set.
    std::string provenance_copy_pending;
    std::string consistency_mode = "strict";
    std::string label;
    std::string notes;
    archive::ManifestProvenance provenance;  // its keys close the table

    friend bool operator==(const CaptureJournalOptions&, const CaptureJournalOptions&) = default;
};

}  // namespace ovl::capture
