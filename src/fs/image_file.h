// One entry of a filesystem inside an image, as a reader lists it: passed by value; each reader
// fills the fields its format has and leaves the rest at their defaults.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace ovl::fs {

struct ImageFile {
    // Components joined by '/', no leading or trailing '/'; the root is the empty path. Every
    // component passes isSafeEntryName.
    std::string path;
    std::uint64_t size = 0;  // logical bytes (of the named stream for a stream entry)
    bool directory = false;
    // The reader's own locator (FAT, exFAT: first cluster; others: record or inode number).
    // Opaque to every caller.
    std::uint64_t identity = 0;
    std::uint16_t fatDate = 0;
    std::uint16_t fatTime = 0;
    std::uint8_t fatAttributes = 0;
    // Leading bytes of the data that are valid (exFAT); all ones when the reader does not use it.
    std::uint64_t validLength = std::numeric_limits<std::uint64_t>::max();
    bool contiguous = false;  // data in consecutive clusters without a chain (or in one piece)
    // Empty, or the whole message with which layout refuses this entry.
    std::string unsupportedReason;
    // A symbolic link, device, FIFO or socket: an entry with no data by nature, so that having
    // none is no loss (its unsupportedReason says which kind it is).
    bool dataless = false;
    std::uint64_t ntfsModified = 0;  // FILETIME ticks
    std::uint32_t ntfsAttributes = 0;
    std::uint32_t hfsModified = 0;  // seconds since 1904-01-01
    std::int64_t modifiedUnix = 0;  // signed seconds since 1970-01-01 UTC
    // Empty, or why the listed name is not the entry's name as stored (a fallback or an escape
    // the reader had to make); extraction reports it in the entry's detail.
    std::string nameNote;
    std::string streamName;  // empty for the main data
    std::uint64_t namedStreamCount = 0;

    friend bool operator==(const ImageFile&, const ImageFile&) = default;
};

}  // namespace ovl::fs
