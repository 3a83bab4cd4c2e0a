/*
 * Collects decoded bytes in a block borrowed from the hasher; each full block is written to the
 * descriptor, then submitted for hashing. Callers fill space() and commit, or use the append
 * calls, which do both. finishHex comes last.
 */
#include "integrity/image_output.h"

#include <algorithm>
#include <cstring>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/errors.h"

namespace ovl {
namespace {

// Large blocks keep the system calls and the hand-overs between the threads rare; four of them
// let the hash fall a little behind the decoder without stalling it.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
constexpr std::size_t kBlocks = 4;

}  // namespace

// Members initialise in declaration order, so hash_ must stay declared before block_, which points
// into it.
ImageOutput::ImageOutput(int descriptor, std::string writeFailure)
    : descriptor_(descriptor), writeFailure_(std::move(writeFailure)), hash_(kBlockBytes, kBlocks),
      block_(hash_.buffer()) {}

void ImageOutput::commit(std::size_t length) {
    used_ += length;
    written_ += length;
    // Flushing a full block at once keeps room() above zero, so the append loops progress; length
    // must not exceed room().
    if (used_ == hash_.bufferBytes()) flush();
}

void ImageOutput::append(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const std::size_t take = std::min(length, room());
        std::memcpy(space(), data, take);
        commit(take);
        data += take;
        length -= take;
    }
}

void ImageOutput::appendZeros(std::uint64_t count) {
    while (count > 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, room()));
        std::memset(space(), 0, take);
        commit(take);
        count -= take;
    }
}

void ImageOutput::flush() {
    if (used_ == 0) return;
    const int error = platform::writeAll(descriptor_, block_, used_, std::size_t{1} << 30);
    if (error == platform::zeroByteWrite) throw ToolError(writeFailure_);
    if (error != 0) throw ToolError(writeFailure_ + " (" + platform::formatSystemError(error) + ")");
    // Submitting hands the block over, so it follows the write and a new buffer replaces it.
    hash_.submit(used_);
    block_ = hash_.buffer();
    used_ = 0;
}

std::string ImageOutput::finishHex() {
    // Submits the partly filled last block, which the digest would otherwise miss.
    flush();
    return hash_.finishHex();
}

}  // namespace ovl
