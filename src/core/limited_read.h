// Reading an open file from its start, block by block, as every hash or copy of an archive
// member does. A sparse file of any size costs its owner nothing to make, so no read may hold a
// command past a cancel, and none goes past the size the manifest records for the member: a
// larger file is damaged and is found so without being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ovl::core {

// The block of a read; a cancel is looked for between two.
inline constexpr std::size_t kLimitedReadBlock = std::size_t{1} << 20;
// The limit of a file whose size nothing records.
inline constexpr std::uint64_t kNoReadLimit = UINT64_MAX;

struct LimitedRead {
    std::uint64_t bytes = 0;   // read and handed on
    bool beyondLimit = false;  // the file holds a byte at the limit's offset (never handed on)
};

// Hands `consume` the file's bytes from offset 0 in blocks of kLimitedReadBlock, until its end
// or until `limit` bytes; at the limit one byte more is read to tell whether the file goes on.
// Before every block but the first it calls throwIfCancelled(step) (CancelledError): one block
// costs nothing, and the clean-up after a cancel still reads the small files it writes itself.
// Returns 0, the errno of a failed read, or the non-zero value `consume` returned, which ends
// the read; `out` tells what was read until then.
int readLimited(int fd, std::uint64_t limit, std::string_view step,
                const std::function<int(const unsigned char* data, std::size_t length)>& consume, LimitedRead& out);

}  // namespace ovl::core
