// Writes the capture's compressed stream into numbered chunk part files: each part is written
// under a ".partial" name, closed with a seek table of its frames, flushed to stable storage and
// only then renamed and reported as committed. Where frames and parts end is decided by the
// framed chunk writer (framed_chunk_writer.h), which feeds it. The bytes are written and hashed
// on a thread of their own, so that the compressor is fed meanwhile; a failure there is thrown
// by the next call that hands over bytes or commits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_manifest.h"
#include "core/block_pipeline.h"
#include "core/digest.h"
#include "platform/durable_file.h"

namespace ovl::capture {

// One zstd frame of a part.
struct ChunkFrame {
    std::uint64_t compressed = 0;  // bytes of the frame in the file
    std::uint64_t raw = 0;         // raw bytes it decodes to
};

// Called before a part's file is created: (raw offset, ".partial" name, final name, intended
// raw bytes). The capture saves its journal here.
using ChunkInFlightCallback = std::function<void(std::uint64_t rawOffset, const std::string& partialName,
                                                 const std::string& finalName, std::uint64_t intendedRaw)>;
using ChunkCommitCallback = std::function<void(const archive::ChunkRecord&)>;

// The name of part `number`: base + ".part" + at least four digits.
std::string chunkPartName(std::string_view baseName, std::int32_t number);

class ChunkSink {
public:
    // Takes over the parts committed by earlier runs and opens the next part.
    ChunkSink(std::filesystem::path archiveDir, std::uint64_t chunkSize, std::string baseName, std::uint64_t sourceSize,
              std::vector<archive::ChunkRecord> committed, ChunkInFlightCallback onInFlight,
              ChunkCommitCallback onCommit);
    // Stops the writing thread, closes an open part and deletes its ".partial" file.
    ~ChunkSink();
    ChunkSink(const ChunkSink&) = delete;
    ChunkSink& operator=(const ChunkSink&) = delete;

    // Starts the next part: announces it, then creates its ".partial" file. Throws
    // "cannot open a chunk beyond the source size" when no raw bytes are left.
    void openNextChunk();
    // Appends encoder output to the open part (copied: the caller may reuse its buffer at once).
    void writeCompressed(const void* data, std::size_t length);
    // Finishes the open part, which holds `partRaw` raw bytes in `frames` (every frame written
    // to it, in order): seek table, flush, stable storage, rename, record, callback. A part that
    // received no bytes is deleted and reported to nobody. Nothing happens when no part is open.
    void commitChunk(std::uint64_t partRaw, const std::vector<ChunkFrame>& frames);

    std::uint64_t chunkSize() const { return chunk_size_; }
    std::uint64_t sourceSize() const { return source_size_; }
    std::uint64_t rawOffset() const { return raw_offset_; }
    std::int32_t partNumber() const { return part_number_; }
    const std::string& partName() const { return part_name_; }
    const std::filesystem::path& finalPath() const { return final_path_; }
    const std::filesystem::path& partialPath() const { return partial_path_; }
    std::uint64_t partCompressed() const { return part_compressed_; }
    bool partOpen() const { return open_; }
    const std::vector<archive::ChunkRecord>& committed() const { return committed_; }

private:
    void closeStream();
    // The writing thread's work: appends a block to the open part and to its hash.
    void writeBlock(const unsigned char* data, std::size_t length);
    // Hands the bytes gathered so far to the writing thread.
    void submitGathered();
    // Waits until every byte handed over is in the open part's file and hash.
    void drainWrites();
    // Writes the open part's seek table; a part with a frame of 4 GiB or more gets none.
    void appendSeekTable(const std::vector<ChunkFrame>& frames);

    std::filesystem::path archive_dir_;
    std::uint64_t chunk_size_;
    std::string base_name_;
    std::uint64_t source_size_;
    std::uint64_t raw_offset_ = 0;
    std::int32_t part_number_ = 0;
    std::string part_name_;
    std::filesystem::path final_path_;
    std::filesystem::path partial_path_;
    // The open part; its written pages are sent to the device while the capture goes on, so
    // that the flush at the part's end has little left. The handle, the hash and the count of
    // unsent bytes belong to the writing thread while bytes are queued for it.
    platform::FileHandle out_;
    std::uint64_t unsent_ = 0;
    bool open_ = false;
    std::optional<core::Sha256> part_hash_;
    std::uint64_t part_compressed_ = 0;
    // The buffer being gathered for the writing thread, and its bytes so far.
    unsigned char* gathering_ = nullptr;
    std::size_t gathered_ = 0;
    ChunkInFlightCallback on_in_flight_;
    ChunkCommitCallback on_commit_;
    std::vector<archive::ChunkRecord> committed_;
    // Last: its thread stops before anything it uses goes.
    std::unique_ptr<core::BlockPipeline> writes_;
};

}  // namespace ovl::capture
