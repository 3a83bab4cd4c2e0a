#include "core/block_output.h"

#include <algorithm>
#include <cstring>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/errors.h"

namespace ovl {
namespace {

// Large blocks keep the system calls and the hand-overs between the threads rare; eight of them
// let the writing and the hashing fall a little behind the decoder without stalling it.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kBlocks = 8;
// How much is written between two requests to start writing to the device.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{32} << 20;

}  // namespace

BlockOutput::BlockOutput(int descriptor, std::string writeFailure, bool flushAhead, bool namesSystemError)
    : descriptor_(descriptor), flushAhead_(flushAhead), namesSystemError_(namesSystemError), writeFailure_(std::move(writeFailure)),
      blockFailures_(kBlocks),
      // The blocks are aligned and whole but for the last; without direct writes (refused, or
      // turned off by a block they cannot take) the page cache takes them as before.
      direct_(flushAhead && platform::setDirectWrites(descriptor, true) == 0),
      blocks_(kBlockBytes, kBlocks,
              {[this](std::uint64_t block, const unsigned char* data, std::size_t length) {
                   writeBlock(block, data, length);
               },
               [this](std::uint64_t, const unsigned char* data, std::size_t length) { hash_.update(data, length); }}),
      block_(blocks_.buffer()) {}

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

void BlockOutput::writeBlock(std::uint64_t block, const unsigned char* data, std::size_t length) {
    const std::string& failure = blockFailures_[static_cast<std::size_t>(block % blockFailures_.size())];
    const int error = flushAhead_ ? platform::writeAllAtDirectly(descriptor_, fileOffset_, data, length, direct_)
                                  : platform::writeAll(descriptor_, data, length, std::size_t{1} << 30);
    if (error == platform::zeroByteWrite || (error != 0 && !namesSystemError_)) throw ToolError(failure);
    if (error != 0) throw ToolError(failure + " (" + platform::formatSystemError(error) + ")");
    fileOffset_ += length;
    sinceWriteback_ += length;
    if (flushAhead_ && !direct_ && sinceWriteback_ >= kWritebackBytes) {
        platform::startWriteback(descriptor_);
        sinceWriteback_ = 0;
    }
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
    return hash_.finishHex();
}

}  // namespace ovl
