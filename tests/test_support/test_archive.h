// A small complete archive made with the program's own pieces: zstd chunk files of independent
// frames with seek tables, manifest.toml, image.index, a PAR2 set per chunk, the survival
// documents and MANIFEST.sha256, so that a verify pass over it succeeds. Tests damage it
// afterwards. The raw image is made chunk by chunk, so the bench can build large ones too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_guides.h"
#include "archive/archive_status.h"
#include "archive/checksum_list.h"
#include "archive/format_limits.h"
#include "archive/frame_index.h"
#include "archive/manifest_writer.h"
#include "capture/encode/chunk_sink.h"
#include "core/digest.h"
#include "integrity/par2/par2.h"
#include "zstd_chunks.h"

namespace ovl::test {

struct TestArchiveOptions {
    std::uint64_t rawSize = 12 * 1024 * 1024 + 12345;  // a short last chunk
    // Where the parts are cut; the manifest records the smallest chunk size --chunk-size-gib
    // gives that they fit in, as parts a pause cut short would.
    std::uint64_t chunkSize = 4 * 1024 * 1024;
    std::uint64_t frameSpan = 1024 * 1024;  // 0: one frame per chunk; whole MiB, as --frame-span-mib gives
    std::uint32_t seed = 7;
    bool seekTables = true;
    bool frameIndex = true;
    bool par2 = true;
    int par2Redundancy = 10;
    bool guides = true;
    bool checksumList = true;
    std::vector<std::uint8_t> head;  // written over the first bytes of the raw image (a partition table)
};

// One 64 KiB chunk in one frame, without PAR2 sets: the quickest archive that verifies.
inline TestArchiveOptions oneChunkArchiveOptions(std::uint32_t seed = 7) {
    TestArchiveOptions options;
    options.rawSize = 65536;
    options.chunkSize = 65536;
    options.frameSpan = 0;
    options.seed = seed;
    options.par2 = false;
    return options;
}

struct TestArchive {
    std::filesystem::path dir;
    archive::ArchiveManifest manifest;

    std::filesystem::path chunkPath(std::size_t index) const { return dir / manifest.chunks.at(index).filename; }
};

// The raw bytes of chunk `index` of an archive built with these options.
inline std::vector<std::uint8_t> testArchiveChunkRaw(const TestArchiveOptions& options, std::size_t index) {
    const std::uint64_t start = index * options.chunkSize;
    const std::uint64_t length = std::min(options.chunkSize, options.rawSize - start);
    std::vector<std::uint8_t> raw =
        sampleRawBytes(static_cast<std::size_t>(length), options.seed + static_cast<std::uint32_t>(index));
    for (std::uint64_t at = start; at < options.head.size() && at - start < raw.size(); ++at) {
        raw[static_cast<std::size_t>(at - start)] = options.head[static_cast<std::size_t>(at)];
    }
    return raw;
}

// The manifest an archive of these options carries before its chunks are added.
inline archive::ArchiveManifest testArchiveManifestBase(const TestArchiveOptions& options) {
    archive::ArchiveManifest m;
    m.tool = {"ostrandvale-cli", "2.1.1"};
    m.capture.date_utc = "2026-01-02T03:04:05Z";
    m.capture.machine = "test-host";
    m.capture.archive_id = "00000000-0000-4000-8000-000000000001";
    m.source_drive.source_kind = "image-file";
    m.source_drive.size_bytes = options.rawSize;
    m.source_image.path = "/images/disk.img";
    m.source_image.container_format = "raw";
    m.format.compression_level = 3;  // the level buildChunk uses
    m.format.chunk_size =
        (options.chunkSize + archive::kChunkSizeUnit - 1) / archive::kChunkSizeUnit * archive::kChunkSizeUnit;
    m.format.frame_span_bytes = options.frameSpan;
    m.format.image_base_name = "image.img.zst";
    m.integrity.raw_image_size = options.rawSize;
    m.par2.redundancy_percent = options.par2Redundancy;
    if (options.par2) m.par2.generated = true;
    return m;
}

inline TestArchive buildTestArchive(const std::filesystem::path& dir, const TestArchiveOptions& options = {}) {
    std::filesystem::create_directories(dir);
    TestArchive archive;
    archive.dir = dir;
    archive.manifest = testArchiveManifestBase(options);
    core::Sha256 image;
    const std::size_t chunks = static_cast<std::size_t>((options.rawSize + options.chunkSize - 1) / options.chunkSize);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::vector<std::uint8_t> raw = testArchiveChunkRaw(options, i);
        image.update(raw.data(), raw.size());
        const BuiltChunk built =
            buildChunk(raw.data(), raw.size(), static_cast<std::size_t>(options.frameSpan), options.seekTables);
        const std::string name = capture::chunkPartName("image.img.zst", static_cast<std::int32_t>(i + 1));
        writeBytes(dir / name, built.bytes);
        archive.manifest.chunks.push_back(
            {name, built.bytes.size(), raw.size(), core::sha256Hex(built.bytes.data(), built.bytes.size())});
    }
    archive.manifest.integrity.raw_image_sha256 = image.finishHex();
    archive::writeManifest(dir, archive.manifest);
    if (options.frameIndex) archive::writeFrameIndex(dir, archive::buildFrameIndex(dir, archive.manifest));
    if (options.par2) {
        for (const archive::ChunkRecord& chunk : archive.manifest.chunks) {
            integrity::par2::Par2::create(dir, {dir / chunk.filename}, options.par2Redundancy, nullptr);
        }
    }
    archive::writeArchiveStatus(dir, "complete", "test archive");
    if (options.guides) archive::writeArchiveGuides(dir, dir / "no-guide-folder");
    if (options.checksumList) archive::buildChecksumListUnguarded(dir);
    return archive;
}

}  // namespace ovl::test
