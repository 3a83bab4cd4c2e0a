// A byte range {offset, length}: an unreadable range of a source or an image, or an allocated
// range of a filesystem.
#pragma once

#include <cstdint>

namespace ovl::sources {

struct BadRegion {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const BadRegion&, const BadRegion&) = default;
};

}  // namespace ovl::sources
