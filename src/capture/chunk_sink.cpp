/*
 * Writes compressed data into numbered part files and turns each finished one into a committed
 * record. A part grows under a .partial name while its hash and compressed size are tallied;
 * commitChunk then flushes it, renames it to its final name and reports it. The constructor opens
 * the first part. After a commit, openNextChunk must be called before more data is written,
 * because the commit closes the stream and moves the raw offset that the next part starts from.
 */
#include "capture/chunk_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "archive/seek_table.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "base/tool_error.h"
#include "platform/errors.h"

namespace ovl {

namespace fs = std::filesystem;

namespace {

// Bytes written to a part between two starts of its writeback: large enough that the device gets
// long runs, small enough that the end-of-part flush waits for little.
constexpr std::uint64_t kWritebackInterval = 64ull << 20;

// A failed stream operation with the system's reason ("No space left on device"), which the
// stream leaves in errno; the caller clears errno before the operation.
[[noreturn]] void throwStreamFailure(const std::string& what, int savedErrno) {
    if (savedErrno != 0) platform::throwSystemError(savedErrno, what);
    throw ToolError(what);
}

}  // namespace

// Pads to four digits without cutting longer numbers: 7 gives part0007 and 12345 gives part12345.
std::string chunkPartName(std::string_view baseName, std::int32_t number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return std::string(baseName) + ".part" + digits;
}

ChunkSink::ChunkSink(fs::path archiveDir, std::uint64_t chunkSize, std::string baseName,
                     std::uint64_t sourceSize, std::vector<ChunkRecord> committed, ChunkInFlightCallback onInFlight,
                     ChunkCommitCallback onCommit)
    : archive_dir_(std::move(archiveDir)),
      chunk_size_(chunkSize),
      base_name_(std::move(baseName)),
      source_size_(sourceSize),
      on_in_flight_(std::move(onInFlight)),
      on_commit_(std::move(onCommit)),
      committed_(std::move(committed)) {
    // On a resume, three committed records make the next part number 4, starting at the sum of
    // their raw sizes.
    part_number_ = static_cast<std::int32_t>(committed_.size());
    for (const ChunkRecord& record : committed_) raw_offset_ += record.raw_covered;
    openNextChunk();
}

// Drops an uncommitted part. commitChunk empties partial_path_ once the file is renamed, so
// committed parts are not touched, while a commit that threw midway still has its partial removed.
ChunkSink::~ChunkSink() {
    closeStream();
    if (!partial_path_.empty()) {
        std::error_code ignored;
        fs::remove(partial_path_, ignored);
    }
}

void ChunkSink::closeStream() {
    if (out_.is_open()) out_.close();
    (void)writeback_.close();
    open_ = false;
}

void ChunkSink::openNextChunk() {
    const std::int32_t number = part_number_ + 1;
    const std::string name = chunkPartName(base_name_, number);
    // Guards the unsigned subtraction. With 10 GiB of source, 4 GiB parts and 8 GiB committed, the
    // next part is announced as 2 GiB; with nothing left, the call throws.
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

    out_.open(partial_path_, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out_.good()) throw ToolError("failed to open for writing: " + pathToUtf8(partial_path_));
    open_ = true;
    // Only advice: without it the flush at the part's end writes everything.
    if (platform::openExistingForSync(partial_path_, writeback_) != 0) writeback_ = platform::FileHandle();
    unsent_ = 0;
    part_hash_.emplace();
    part_compressed_ = 0;
}

void ChunkSink::writeCompressed(const void* data, std::size_t length) {
    if (length == 0) return;
    errno = 0;
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    if (out_.bad() || !out_.is_open()) throwStreamFailure("write failed on " + pathToUtf8(final_path_), errno);
    part_hash_->update(data, length);
    part_compressed_ += length;
    unsent_ += length;
    // The count restarts at zero: with writes of 30 MiB, the third starts writeback at 90 MiB, and
    // the 26 MiB excess is not carried over.
    if (unsent_ >= kWritebackInterval && writeback_.isOpen()) {
        platform::startWriteback(writeback_.get());
        unsent_ = 0;
    }
}

void ChunkSink::appendSeekTable(const std::vector<ChunkFrame>& frames) {
    std::vector<SeekTableEntry> entries;
    entries.reserve(frames.size());
    for (const ChunkFrame& frame : frames) {
        // The entries hold 32-bit sizes, and a frame of exactly 4 GiB would be cast to 0. One such
        // frame leaves the part without a table, but it is still committed.
        if (frame.compressed > 0xFFFFFFFFull || frame.raw > 0xFFFFFFFFull) return;  // no table for this part
        entries.push_back({static_cast<std::uint32_t>(frame.compressed), static_cast<std::uint32_t>(frame.raw)});
    }

    const std::vector<std::uint8_t> table = writeSeekTable(entries);
    errno = 0;
    out_.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    if (out_.bad()) throwStreamFailure("write failed on " + pathToUtf8(final_path_), errno);
    // The table counts toward the part's hash and compressed size, since the replay checks the
    // whole file against both.
    part_hash_->update(table.data(), table.size());
    part_compressed_ += table.size();
}

void ChunkSink::commitChunk(std::uint64_t partRaw, const std::vector<ChunkFrame>& frames) {
    if (!open_) return;
    if (part_compressed_ != 0) appendSeekTable(frames);
    errno = 0;
    out_.flush();
    if (out_.bad()) throwStreamFailure("failed to flush " + pathToUtf8(partial_path_), errno);
    errno = 0;
    out_.close();
    open_ = false;
    // A failed close sets failbit, which bad() would miss.
    if (out_.fail()) throwStreamFailure("failed to flush " + pathToUtf8(partial_path_), errno);
    (void)writeback_.close();

    if (part_compressed_ == 0) {
        std::error_code ignored;
        fs::remove(partial_path_, ignored);
        partial_path_.clear();
        return;
    }
    // Readable by the unelevated processes that later read the archive, whatever the umask.
    std::error_code permissionError;
    fs::permissions(partial_path_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace, permissionError);
    if (permissionError) {
        throw ToolError("failed to set the permissions of " + pathToUtf8(partial_path_) + ": " +
                        permissionError.message());
    }
    // Flushed before the rename, so the final name does not appear on data that a power loss could
    // still take away.
    flushFileToStableStorage(partial_path_);
    ChunkRecord record{part_name_, part_compressed_, partRaw, part_hash_->finishHex()};
    renameReplacing(partial_path_, final_path_, "promote completed chunk");
    partial_path_.clear();
    committed_.push_back(record);
    // Moves only once the rename has succeeded, by the raw size the caller passed, and sets where
    // the next part begins.
    raw_offset_ += partRaw;
    if (on_commit_) on_commit_(committed_.back());
}

}  // namespace ovl
