// The raw image of an archive served straight from its compressed chunk files. Each chunk file
// is checked against the manifest (size and SHA-256) the first time it is needed; its zstd
// frames are decoded on demand into windows of at most 64 MiB, and recently used windows are
// kept, without their pages' trailing zeros, within a fixed budget. Each frame being read has a
// decoder of its own (as many as their histories' budget allows), so that a walk going back and
// forth between frames continues each where it stopped instead of decoding it from its start
// again; what a decoder's history still holds of its frame is served from there. Used by one
// thread.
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
// The frame decoders' histories together stay within this (never fewer than one decoder).
inline constexpr std::uint64_t kDecoderHistoryBytes = std::uint64_t{64} << 20;
// The histories of the threads that check served frames at the end stay within this (never
// fewer than one thread).
inline constexpr std::uint64_t kCheckHistoryBytes = std::uint64_t{256} << 20;
// Decoders kept at most, whatever their histories take.
inline constexpr std::size_t kMaxFrameDecoders = 16;

// What serving reads has cost so far.
struct ArchiveReadStatistics {
    std::uint64_t decodedBytes = 0;    // raw bytes the decoder produced, discarded ones included
    std::uint64_t windowsDecoded = 0;  // windows decoded for a read that no kept window served
    std::uint64_t frameStarts = 0;     // decodes begun at a frame's first byte
};

class ArchiveImageSource final : public ImageSource {
public:
    // loadArchiveLayout(directory), then the manifest constructor.
    explicit ArchiveImageSource(const std::filesystem::path& directory);
    // Checks the manifest's layout: "unsupported or empty archive layout", "unsafe or
    // inconsistent archive chunk layout" (a chunk name that validateRelativePath refuses, named
    // twice, or covering nothing or more than the rest of the image), "chunk coverage differs from
    // image size", and the unreadable ranges as ImageSource does. A chunk's name is kept in the
    // form validateRelativePath gives it, and its folders are held to resolveArchiveMember (whose
    // errors propagate). No chunk file is opened yet. Decoded windows are
    // kept within `windowCacheBytes` (never less than one window); tests pass a smaller budget.
    ArchiveImageSource(const std::filesystem::path& directory, archive::ArchiveManifest manifest,
                       std::uint64_t windowCacheBytes = kWindowCacheBytes);
    ~ArchiveImageSource() override;

    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override;

    // The caller vouches for every chunk file's SHA-256 (the capture that has just written and
    // hashed them): a chunk is then checked for its kind and size only, and a frame's bytes are
    // served before the frame has been decoded to its end. Such a caller must call
    // requireServedFramesComplete before it relies on anything it read.
    void trustChunkDigests() { trustChunkDigests_ = true; }
    // Decodes the rest of every frame whose bytes were served before it was found complete, the
    // frames on several threads at once, and throws as reads do when one is not: "damaged image
    // frame", "image frame does not match its recorded size", "short read from image frame".
    void requireServedFramesComplete();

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
    std::filesystem::path chunkPath(std::size_t chunk) const;
    // The decoder for a read of the frame from `rawOffset` on: one inside the frame that has not
    // passed that offset, else one started at the frame's start (a new one while the histories'
    // budget allows, else the one used least recently).
    FrameDecoder& decoderFor(const std::filesystem::path& path, const archive::FrameIndexEntry& frame,
                             std::uint64_t rawOffset, bool continuing);
    // Drops the least recently used decoders (never `inUse`) until the histories fit the budget.
    void trimDecoders(const FrameDecoder& inUse);

    std::filesystem::path directory_;
    archive::ArchiveManifest manifest_;
    std::vector<std::uint64_t> chunkStarts_;
    std::vector<std::vector<archive::FrameIndexEntry>> frameLists_;
    // Per chunk and frame: decoded once to its end and found complete at its recorded size.
    std::vector<std::vector<bool>> frameChecked_;
    // Per chunk and frame: bytes of it were served before it was found complete.
    std::vector<std::vector<bool>> frameServedUnchecked_;
    WindowCache windows_;
    platform::PageBuffer scratch_;
    struct DecoderSlot {
        std::unique_ptr<FrameDecoder> decoder;
        std::uint64_t lastUse = 0;
    };
    std::vector<DecoderSlot> decoders_;
    std::uint64_t decoderClock_ = 0;
    std::uint64_t retiredDecodedBytes_ = 0;  // decoded by decoders since dropped
    ArchiveReadStatistics statistics_;
    bool trustChunkDigests_ = false;
};

}  // namespace ovl::image
