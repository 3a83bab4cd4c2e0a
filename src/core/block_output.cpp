#include "core/block_output.h"

#include <algorithm>
#include <cstring>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/errors.h"

namespace ovl::core {
namespace {

// Large blocks keep the system calls and the hand-overs between the threads rare; eight of them
// let the writing and the hashing fall a little behind the decoder without stalling it.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kBlocks = 8;
// How much is written between two requests to start writing to the device.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{32} << 20;
// Direct writes in flight at once when flushing ahead: one leaves the device idle between two.
constexpr std::size_t kWriteLanes = 4;
// How much is written between two flushes to stable storage while flushing ahead: the device's
// own cache is emptied while the rest is still being produced.
constexpr std::uint64_t kSyncAheadBytes = std::uint64_t{256} << 20;

}  // namespace

BlockOutput::BlockOutput(int descriptor, std::string writeFailure, bool flushAhead, bool namesSystemError,
                         BlockBuffers* reuse)
    : descriptor_(descriptor),
      flushAhead_(flushAhead),
      namesSystemError_(namesSystemError),
      writeFailure_(std::move(writeFailure)),
      blockFailures_(kBlocks),
      // The blocks are aligned and whole but for the last; without direct writes (refused, or
      // turned off by a block they cannot take) the page cache takes them as before.
      lanes_(flushAhead ? kWriteLanes : 1, Lane{flushAhead && platform::setDirectWrites(descriptor, true) == 0}),
      syncAhead_(flushAhead ? std::make_unique<BackgroundSync>(descriptor) : nullptr),
      blocks_(kBlockBytes, kBlocks,
              {[this](std::uint64_t block, const unsigned char* data, std::size_t length) {
                   writeBlock(block, data, length);
               },
               [this](std::uint64_t, const unsigned char* data, std::size_t length) { hash_.update(data, length); }},
              // Writes at the current position go one after the other.
              {lanes_.size(), 1}, reuse),
      block_(blocks_.buffer()) {}

BlockOutput::~BlockOutput() {
    if (finished_ || reserved_ == 0) return;
    // Every block below the count is written, the first failed or unwritten one is not.
    const std::uint64_t inOrder = std::min(blocks_.stop() * blocks_.bufferBytes(), written_);
    (void)platform::truncateFile(descriptor_, inOrder);
}

void BlockOutput::reserve(std::uint64_t bytes) {
    if (!flushAhead_ || submittedBlocks_ != 0 || used_ != 0) return;
    platform::reserveFileSize(descriptor_, bytes);
    reserved_ = bytes;
}

void BlockOutput::commit(std::size_t length) {
    used_ += length;
    written_ += length;
    if (used_ == blocks_.bufferBytes()) flush();
}

void BlockOutput::append(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const std::size_t take = std::min(length, room());
        std::memcpy(space(), data, take);
        commit(take);
        data += take;
        length -= take;
    }
}

void BlockOutput::appendZeros(std::uint64_t count) {
    while (count > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, room()));
        std::memset(space(), 0, take);
        commit(take);
        count -= take;
    }
}

void BlockOutput::throwFailure(const std::string& message, int error) const {
    if (error == platform::zeroByteWrite || !namesSystemError_) throw ToolError(message);
    throw ToolError(message + " (" + platform::formatSystemError(error) + ")");
}

void BlockOutput::writeBlock(std::uint64_t block, const unsigned char* data, std::size_t length) {
    const std::string& failure = blockFailures_[static_cast<std::size_t>(block % blockFailures_.size())];
    if (!flushAhead_) {
        const int error = platform::writeAll(descriptor_, data, length, std::size_t{1} << 30);
        if (error != 0) throwFailure(failure, error);
        return;
    }
    // Every block but the last is whole, so a block's place follows from its number.
    Lane& lane = lanes_[static_cast<std::size_t>(block % lanes_.size())];
    const int error =
        platform::writeAllAtDirectly(descriptor_, block * blocks_.bufferBytes(), data, length, lane.direct);
    if (error != 0) throwFailure(failure, error);
    std::uint64_t unflushed = unflushed_.fetch_add(length) + length;
    if (!lane.direct && (unflushed - length) / kWritebackBytes != unflushed / kWritebackBytes) {
        platform::startWriteback(descriptor_);
    }
    // The flush runs beside the writes: no block waits for the device's cache to empty.
    if (unflushed >= kSyncAheadBytes && unflushed_.compare_exchange_strong(unflushed, 0)) syncAhead_->request();
    // A failed flush may not be reported again by the caller's own: it is a failure of the writes.
    if (const int synced = syncAhead_->failure(); synced != 0) throwFailure(failure, synced);
}

void BlockOutput::flush() {
    if (used_ == 0) return;
    // A block's failure says what was being written when it was handed over, as it always has.
    blockFailures_[static_cast<std::size_t>(submittedBlocks_ % blockFailures_.size())] = writeFailure_;
    blocks_.submit(used_);
    ++submittedBlocks_;
    used_ = 0;
    block_ = blocks_.buffer();
}

std::string BlockOutput::finishHex() {
    flush();
    blocks_.finish();
    if (syncAhead_) {
        if (const int synced = syncAhead_->stop(); synced != 0) throwFailure(writeFailure_, synced);
    }
    finished_ = true;
    if (reserved_ > written_) {
        const int error = platform::truncateFile(descriptor_, written_);
        if (error != 0) throwFailure(writeFailure_, error);
    }
    return hash_.finishHex();
}

}  // namespace ovl::core
