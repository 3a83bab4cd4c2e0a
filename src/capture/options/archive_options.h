// Every choice of a capture, from the command line (or a resumed journal) to the capture engine,
// with its defaults and the range checks that run before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/archive_manifest.h"
#include "capture/encode/zstd_encoder.h"
#include "capture/options/rescue_mode.h"
#include "sources/consistency_mode.h"

namespace ovl::capture {

struct ArchiveOptions {
    std::int32_t drive_number = -1;  // -1: no physical source
    std::filesystem::path out_dir;   // parent of the archive directory
    std::string label;
    std::string notes;
    archive::ManifestProvenance provenance;
    std::filesystem::path provenance_dir;
    // 0 and auto leave the choice to the program: resolveCompressionSettings, when the journal starts.
    std::int32_t zstd_level = 0;    // 0 = archive::kDefaultCompressionLevel
    std::int32_t zstd_threads = 0;  // 0 = defaultCompressionWorkers()
    LongMatchingMode zstd_long = LongMatchingMode::Auto;
    std::uint64_t chunk_size = 4294967296ull;       // 4 GiB of raw bytes per chunk file
    std::uint64_t frame_span_bytes = 268435456ull;  // 256 MiB per frame; 0 = one frame per chunk
    std::int32_t par2_redundancy_percent = 100;
    bool skip_par2 = false;
    bool skip_verify = false;
    bool allow_system_drive = false;
    bool allow_destination_on_source = false;
    bool allow_low_space = false;
    RescueMode rescue_mode = RescueMode::None;
    bool allocation_priority = false;
    std::int32_t max_consecutive_block_failures = 8;  // 0 never stops
    sources::ConsistencyMode consistency_mode = sources::ConsistencyMode::Strict;
    bool snapshot_unlocked_bitlocker = false;
    bool skip_drive_health = false;
    std::filesystem::path source_image;
    std::filesystem::path source_map;
    std::string signer_fingerprint;
};

// The range checks, in order, then the text options (--label, --notes, the provenance texts,
// --signer): one that is not valid UTF-8 is refused with "<option> is not valid UTF-8 text".
// The first broken rule throws ToolError with its message.
void validateArchiveOptions(const ArchiveOptions& options);

// Keeps 0-9, A-Z, a-z, '_' and '-', turns spaces into '-', drops every other byte; an empty
// result is "unknown".
std::string sanitizeLabel(std::string_view text);

}  // namespace ovl::capture
