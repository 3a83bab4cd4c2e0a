#include "capture/encode/chunk_sink.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "archive/seek_table.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/inherited_ownership.h"
#include "core/paths.h"
#include "core/written_files.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::capture {

namespace {

// Bytes written to a part between two starts of its writeback: large enough that the device gets
// long runs, small enough that the end-of-part flush waits for little.
constexpr std::uint64_t kWritebackInterval = 64ull << 20;

// Pieces of at most 1 GiB keep every count within the system call's own integer type.
constexpr std::size_t kMaxBytesPerWrite = std::size_t{1} << 30;

// The writing thread takes the compressed stream in blocks of this size, a few of them queued so
// that a slow write does not stop the compressor at once; small, as the capture's memory at high
// levels is mostly the compressor's.
constexpr std::size_t kWriteBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kWriteBlocks = 4;
// Each block is written and hashed in pieces of this size: the piece is still in the core's
// cache when it is hashed, and the kernel copies pieces this small into the page cache several
// times faster than whole megabytes (measured on ext4).
constexpr std::size_t kWritePieceBytes = std::size_t{256} << 10;

// A failed write or flush with the system's reason ("No space left on device").
[[noreturn]] void throwWriteFailure(const std::string& what, int error) {
    if (error == platform::zeroByteWrite) throw ToolError(what);
    platform::throwSystemError(error, what);
}

}  // namespace

std::string chunkPartName(std::string_view baseName, std::int32_t number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return std::string(baseName) + ".part" + digits;
}

ChunkSink::ChunkSink(std::filesystem::path archiveDir, std::uint64_t chunkSize, std::string baseName,
                     std::uint64_t sourceSize, std::vector<archive::ChunkRecord> committed,
                     ChunkInFlightCallback onInFlight, ChunkCommitCallback onCommit)
    : archive_dir_(std::move(archiveDir)),
      chunk_size_(chunkSize),
      base_name_(std::move(baseName)),
      source_size_(sourceSize),
      on_in_flight_(std::move(onInFlight)),
      on_commit_(std::move(onCommit)),
      committed_(std::move(committed)),
      writes_(std::make_unique<core::BlockPipeline>(
          kWriteBlockBytes, kWriteBlocks,
          std::vector<core::BlockPipeline::Consumer>{
              [this](std::uint64_t, const unsigned char* data, std::size_t length) { writeBlock(data, length); }})) {
    part_number_ = static_cast<std::int32_t>(committed_.size());
    for (const archive::ChunkRecord& record : committed_) raw_offset_ += record.raw_covered;
    openNextChunk();
}

ChunkSink::~ChunkSink() {
    // What is still queued belongs to a part that is deleted here.
    writes_.reset();
    closeStream();
    if (!partial_path_.empty()) platform::removeFileIfPossible(partial_path_);
}

void ChunkSink::closeStream() {
    (void)out_.close();
    open_ = false;
}

void ChunkSink::openNextChunk() {
    const std::int32_t number = part_number_ + 1;
    const std::string name = chunkPartName(base_name_, number);
    const std::uint64_t left = source_size_ > raw_offset_ ? source_size_ - raw_offset_ : 0;
    const std::uint64_t intended = std::min(chunk_size_, left);
    if (intended == 0) throw ToolError("cannot open a chunk beyond the source size");
    part_number_ = number;
    part_name_ = name;
    final_path_ = archive_dir_ / part_name_;
    partial_path_ = archive_dir_ / (part_name_ + ".partial");

    // The journal names the part before its file exists.
    if (on_in_flight_) {
        on_in_flight_(raw_offset_, partial_path_.filename().string(), part_name_, intended);
    }

    // A part left by an interrupted run is cut back; a link under the name is refused.
    const int error = platform::openFileForWriting(partial_path_, O_WRONLY | O_CREAT | O_TRUNC, out_);
    if (error != 0) throw ToolError("failed to open for writing: " + core::pathToUtf8(partial_path_));
    open_ = true;
    // The part is the archive's owner's, whoever runs the capture.
    if (const int owned = core::inheritOwnership(final_path_, out_.get()); owned != 0) {
        throwWriteFailure("failed to set the owner and mode of " + core::pathToUtf8(partial_path_), owned);
    }
    unsent_ = 0;
    part_hash_.emplace();
    part_compressed_ = 0;
}

void ChunkSink::writeCompressed(const void* data, std::size_t length) {
    if (length == 0) return;
    if (!out_.isOpen()) throw ToolError("write failed on " + core::pathToUtf8(final_path_));
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        if (gathering_ == nullptr) gathering_ = writes_->buffer();
        const std::size_t piece = std::min(length, kWriteBlockBytes - gathered_);
        std::memcpy(gathering_ + gathered_, bytes, piece);
        gathered_ += piece;
        part_compressed_ += piece;
        bytes += piece;
        length -= piece;
        if (gathered_ == kWriteBlockBytes) submitGathered();
    }
}

void ChunkSink::submitGathered() {
    if (gathered_ == 0) return;
    writes_->submit(std::exchange(gathered_, 0));
    gathering_ = nullptr;
}

void ChunkSink::drainWrites() {
    submitGathered();
    writes_->finish();
}

void ChunkSink::writeBlock(const unsigned char* data, std::size_t length) {
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(length - done, kWritePieceBytes);
        const int error = platform::writeAll(out_.get(), data + done, piece, kMaxBytesPerWrite);
        if (error != 0) throwWriteFailure("write failed on " + core::pathToUtf8(final_path_), error);
        part_hash_->update(data + done, piece);
        done += piece;
    }
    unsent_ += length;
    if (unsent_ >= kWritebackInterval) {
        // Only advice: without it the flush at the part's end writes everything.
        platform::startWriteback(out_.get());
        unsent_ = 0;
    }
}

void ChunkSink::appendSeekTable(const std::vector<ChunkFrame>& frames) {
    std::vector<archive::SeekTableEntry> entries;
    entries.reserve(frames.size());
    for (const ChunkFrame& frame : frames) {
        if (frame.compressed > 0xFFFFFFFFull || frame.raw > 0xFFFFFFFFull) return;  // no table for this part
        entries.push_back({static_cast<std::uint32_t>(frame.compressed), static_cast<std::uint32_t>(frame.raw)});
    }

    const std::vector<std::uint8_t> table = archive::writeSeekTable(entries);
    const int error = platform::writeAll(out_.get(), table.data(), table.size(), kMaxBytesPerWrite);
    if (error != 0) throwWriteFailure("write failed on " + core::pathToUtf8(final_path_), error);
    part_hash_->update(table.data(), table.size());
    part_compressed_ += table.size();
}

void ChunkSink::commitChunk(std::uint64_t partRaw, const std::vector<ChunkFrame>& frames) {
    if (!open_) return;
    drainWrites();
    if (part_compressed_ != 0) appendSeekTable(frames);
    // On stable storage before the part can take its final name.
    int error = part_compressed_ != 0 ? platform::syncFile(out_.get()) : 0;
    // The command's own part, whichever folder it lies in; the rename to its final name carries
    // the note along.
    if (error == 0 && part_compressed_ != 0) core::noteWrittenFile(partial_path_, out_.get());
    const int closeError = out_.close();
    open_ = false;
    if (error == 0) error = closeError;
    if (error != 0) throwWriteFailure("failed to flush " + core::pathToUtf8(partial_path_), error);

    if (part_compressed_ == 0) {
        (void)platform::removeFile(partial_path_);
        partial_path_.clear();
        return;
    }
    archive::ChunkRecord record{part_name_, part_compressed_, partRaw, part_hash_->finishHex()};
    core::renameReplacing(partial_path_, final_path_, "promote completed chunk");
    partial_path_.clear();
    committed_.push_back(record);
    raw_offset_ += partRaw;
    if (on_commit_) on_commit_(committed_.back());
}

}  // namespace ovl::capture
