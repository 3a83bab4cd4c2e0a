/*
 * Turns reads of any alignment into whole-block requests answered through files. A read is split
 * at block boundaries; each block comes from the cache, or a numbered request line goes out and
 * the response path for that number is polled until it answers, fails or times out. The number
 * ties an answer to its request, so it grows with each request and is not reused.
 */
#include "image/broker_image.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/console_output.h"
#include "core/control.h"
#include "image/allocation_protocol.h"
#include "platform/file_read.h"

namespace ovl::image {
namespace {

constexpr auto kResponseWait = std::chrono::seconds(90);
constexpr auto kResponsePoll = std::chrono::milliseconds(5);

// NotYet means poll again; an answer that is definitely bad is thrown instead.
enum class ResponseState { NotYet, Ready };

// Reads the response file when it answers `seq`; NotYet while it is missing, short or older.
ResponseState readResponse(const std::filesystem::path& path, std::uint64_t seq, std::uint64_t expected,
                           std::vector<std::uint8_t>& block) {
    platform::FileHandle file;
    if (platform::openForReading(path, file) != 0) return ResponseState::NotYet;
    std::uint8_t header[kAllocationResponseHeaderBytes];
    std::size_t got = 0;
    if (platform::readAt(file.get(), 0, header, sizeof header, got) != 0 || got != sizeof header) {
        return ResponseState::NotYet;
    }
    // The number is compared first, since the other fields of an older response say nothing about
    // this request. The error field comes before the length, so a failed answer is reported as
    // such whatever its length.
    if (core::loadLe64(header) != seq) return ResponseState::NotYet;
    if (core::loadLe64(header + 16) != 0) throw ToolError("allocation metadata could not be read");
    if (core::loadLe64(header + 8) != expected) throw ToolError("invalid allocation broker response");
    // One byte more than expected tells a body with trailing bytes from an exact one.
    block.assign(expected + 1, 0);
    got = 0;
    // With 65536 expected, 65537 bytes are asked for and exactly 65536 must arrive. A short body
    // throws rather than polls again, so the body must be complete by the time the header shows
    // the number.
    if (platform::readAt(file.get(), kAllocationResponseHeaderBytes, block.data(), block.size(), got) != 0 ||
        got != expected) {
        throw ToolError("invalid allocation response length");
    }
    // Drops the probe byte, as read takes block.size() for the count of valid bytes.
    block.resize(expected);
    return ResponseState::Ready;
}

}  // namespace

BrokerImage::BrokerImage(std::uint64_t size, std::filesystem::path responseBase, RequestWriter writer)
    : ImageSource(size, {}), responseBase_(std::move(responseBase)), writer_(std::move(writer)) {
    if (!writer_) writer_ = core::writeStandardOutput;
}

// The range must lie inside the image. Reading 100000 bytes at 70000 takes 61072 bytes from 4464
// into the block at 65536, then 38928 from the start of the block at 131072.
void BrokerImage::read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) {
    while (length > 0) {
        const std::uint64_t start = offset / kAllocationBlockBytes * kAllocationBlockBytes;
        // The reference is good only until a later fetchBlock evicts the block, so the bytes are
        // copied out before the next turn.
        const std::vector<std::uint8_t>& block = fetchBlock(start);
        const std::uint64_t inBlock = offset - start;
        const std::uint64_t take = std::min<std::uint64_t>(block.size() - inBlock, length);
        std::memcpy(destination, block.data() + inBlock, take);
        offset += take;
        destination += take;
        length -= take;
    }
}

const std::vector<std::uint8_t>& BrokerImage::fetchBlock(std::uint64_t start) {
    if (const auto cached = cache_.find(start); cached != cache_.end()) return cached->second;
    const std::uint64_t seq = ++requests_;
    // The last block may be short: in an image of 100000 bytes, the one at 65536 has 34464.
    const std::uint64_t expected = std::min<std::uint64_t>(kAllocationBlockBytes, size() - start);
    writer_("R " + std::to_string(seq) + " " + std::to_string(start) + " " + std::to_string(expected) + "\n");

    const std::filesystem::path path = allocationResponsePath(responseBase_, seq);
    const auto asked = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> block;
    for (;;) {
        core::throwIfCancelled("planning allocation priority");
        if (readResponse(path, seq, expected, block) == ResponseState::Ready) break;
        if (std::chrono::steady_clock::now() - asked >= kResponseWait) {
            throw ToolError("allocation broker did not respond");
        }
        std::this_thread::sleep_for(kResponsePoll);
    }
    // Evicting before inserting keeps the new block, and the reference returned to it, from being
    // the one dropped.
    if (cache_.size() >= kBrokerImageCacheBlocks) cache_.erase(cache_.begin());
    return cache_.emplace(start, std::move(block)).first->second;
}

}  // namespace ovl::image
