/*
 * Reads an open file from offset 0 and hands it to a callback block by block, with out.bytes
 * serving as the count handed on, the offset of the next read and the measure of what is left of
 * the limit.
 */
#include "core/limited_read.h"

#include <algorithm>
#include <memory>

#include "core/control.h"
#include "platform/file_read.h"

namespace ovl::core {

int readLimited(int fd, std::uint64_t limit, std::string_view step,
                const std::function<int(const unsigned char* data, std::size_t length)>& consume, LimitedRead& out) {
    out = {};
    // Not zero-filled: every byte handed on was read first.
    const std::unique_ptr<unsigned char[]> block(new unsigned char[kLimitedReadBlock]);
    for (bool first = true;; first = false) {
        if (!first) throwIfCancelled(step);
        const std::uint64_t left = limit - out.bytes;
        if (left == 0) {
            std::size_t more = 0;
            // With a limit of 0 this one-byte read is the first and only one.
            if (const int error = platform::readAt(fd, out.bytes, block.get(), 1, more); error != 0) return error;
            out.beyondLimit = more != 0;
            return 0;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kLimitedReadBlock));
        std::size_t got = 0;
        const int error = platform::readAt(fd, out.bytes, block.get(), want, got);
        // Bytes that arrived before an error are still handed on and counted, whereas a block that
        // consume refuses is left out of out.bytes.
        if (got > 0) {
            if (const int refused = consume(block.get(), got); refused != 0) return refused;
            out.bytes += got;
        }
        if (error != 0) return error;
        // A short read is taken as the end of the file; a file that ends exactly on a full block
        // needs one more round, which gets 0 bytes.
        if (got < want) return 0;
    }
}

}  // namespace ovl::core
