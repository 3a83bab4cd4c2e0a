/*
 * Builds a list of byte ranges, merging a range that directly continues the last one.
 */
#include "sources/block_source.h"

namespace ovl::sources {

void recordBadRegion(std::vector<BadRegion>& regions, std::uint64_t offset, std::uint64_t length) {
    // {0, 512} followed by offset 512, length 512 becomes {0, 1024}; earlier entries are not
    // compared.
    if (!regions.empty() && regions.back().offset + regions.back().length == offset) {
        regions.back().length += length;
        return;
    }
    regions.push_back({offset, length});
}

}  // namespace ovl::sources
