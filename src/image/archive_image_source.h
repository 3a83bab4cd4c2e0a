// The raw image of an archive served straight from its compressed chunk files. Each chunk file
// is checked against the manifest (size and SHA-256) the first time it is needed; its zstd
// frames are decoded on demand into windows of at most 64 MiB, and recently used windows are
// kept, without their pages' trailing zeros, within a fixed budget. What the decoder's history
// still holds of the last frame it decoded is served from there. Used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "archive/archive_manifest.h"
#include "archive/frame_index.h"
#include "image/frame_decoder.h"
#include "image/image_source.h"
#include "image/window_cache.h"
#include "platform/page_buffer.h"

namespace ovl::image {

inline constexpr std::size_t kMaxArchiveChunks = 100000;

// What serving reads has cost so far.
struct ArchiveReadStatistics {
    std::uint64_t decodedBytes = 0;   // raw bytes the decoder produced, discarded ones included
    std::uint64_t windowsDecoded = 0; // windows decoded for a read that no kept window served
    std::uint64_t frameStarts = 0;    // decodes begun at a frame's first byte
};

class ArchiveImageSource final : public ImageSource {
public:
    // loadArchiveLayout(directory), then the manifest constructor.
    explicit ArchiveImageSource(const std::filesystem::path& directory);
    // Checks the manifest's layout: "unsupported or empty archive layout", "unsafe or
    // inconsistent archive chunk layout", "chunk coverage differs from image size", and the
    // unreadable ranges as ImageSource does. No chunk file is opened yet. Decoded windows are
    // kept within `windowCacheBytes` (never less than one window); tests pass a smaller budget.
    ArchiveImageSource(const std::filesystem::path& directory, archive::ArchiveManifest manifest,
                       std::uint64_t windowCacheBytes = kWindowCacheBytes);
    ~ArchiveImageSource() override;

    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override;

    // The caller vouches for every chunk file's SHA-256 (the capture that has just written and
    // hashed them): a chunk is then checked for its kind and size only.
    void trustChunkDigests() { trustChunkDigests_ = true; }

    const archive::ArchiveManifest& manifest() const { return manifest_; }
    ArchiveReadStatistics statistics() const;

private:
    // Makes a window holding `offset` available in the cache.
    void decodeWindow(std::uint64_t offset);
    // Copies from the decoder's history of a checked frame what it still holds from `offset` on
    // (at most `length`): a window the cache could not keep is served without decoding again.
    std::uint64_t copyFromHistory(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) const;
    // The chunk's frames, checking the chunk file on its first use.
    const std::vector<archive::FrameIndexEntry>& chunkFrames(std::size_t chunk);

    std::filesystem::path directory_;
    archive::ArchiveManifest manifest_;
    std::vector<std::uint64_t> chunkStarts_;
    std::vector<std::vector<archive::FrameIndexEntry>> frameLists_;
    // Per chunk and frame: decoded once to its end and found complete at its recorded size.
    std::vector<std::vector<bool>> frameChecked_;
    WindowCache windows_;
    platform::PageBuffer scratch_;
    std::unique_ptr<FrameDecoder> decoder_;
    ArchiveReadStatistics statistics_;
    bool trustChunkDigests_ = false;
};

}  // namespace ovl::image
