// The one routine that decides whether an archive directory is sound, and the two primitives it
// shares with the repair pass: the quick per-chunk check and the streamed raw-image hash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_manifest.h"

namespace ovl::integrity {

// What a verify pass covered.
struct VerifyResult {
    std::uint64_t files_checked = 0;
    std::uint64_t par2_sets = 0;
    std::uint64_t par2_healthy = 0;
    bool raw_image_verified = false;
    std::string signature = "unsigned";
    bool frame_index_present = false;
    bool frame_index_matches = false;
    std::uint64_t frame_count = 0;
    std::uint64_t seek_tables_checked = 0;
};

// Runs every check that applies, in a fixed order; the first failure throws ToolError naming it.
// A chunk file that is missing comes first: "missing chunk file: " + path, with the repair
// command that rebuilds it from its PAR2 set or takes it from a replica.
// Only the verify command asks for the full raw-image hash. The signature's verdict is taken with
// the signers the user trusts by fingerprint (`trusted`). Never writes to the archive.
VerifyResult runVerify(const std::filesystem::path& archiveDir, bool fullHash,
                       const std::vector<std::string>& trusted = {});

// Decodes every chunk in manifest order as one frame sequence and returns the lower-case hex
// SHA-256 of the raw image; decodedBytes receives the decoded length.
std::string verifyRawImageHash(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest,
                               std::uint64_t& decodedBytes);

// True when chunk `index` of the manifest decodes end to end: every frame whole and matching its
// content checksum, the recorded raw length in all and, when it is the image's only chunk, the
// image's SHA-256. Otherwise false with a one-line reason. Throws only CancelledError.
bool chunkDecodes(const std::filesystem::path& archiveDir, const archive::ArchiveManifest& manifest, std::size_t index,
                  std::string& reason);

// True when the chunk file is present with the recorded size and SHA-256; otherwise false with a
// one-line reason. Never throws for a bad chunk.
bool verifyChunkFile(const std::filesystem::path& archiveDir, const archive::ChunkRecord& chunk, std::string& reason);

}  // namespace ovl::integrity
