#include "capture/rescue/masked_block_source.h"

#include <algorithm>
#include <cstring>

#include "sources/region_union.h"

namespace ovl::capture {

MaskedBlockSource::MaskedBlockSource(std::unique_ptr<sources::BlockSource> source,
                                     const std::vector<sources::BadRegion>& zeroRegions)
    : source_(std::move(source)), regions_(sources::unionOfRegions(zeroRegions)) {}

void MaskedBlockSource::zeroMasked(std::uint64_t offset, unsigned char* buffer, std::uint64_t length) const {
    const std::uint64_t end = offset + length;
    // The first region that ends after the offset, then every one that starts before the end.
    auto it =
        std::upper_bound(regions_.begin(), regions_.end(), offset,
                         [](std::uint64_t at, const sources::BadRegion& r) { return at < sources::regionEnd(r); });
    for (; it != regions_.end() && it->offset < end; ++it) {
        const std::uint64_t from = std::max(offset, it->offset);
        const std::uint64_t to = std::min(end, sources::regionEnd(*it));
        std::memset(buffer + (from - offset), 0, static_cast<std::size_t>(to - from));
    }
}

std::uint64_t MaskedBlockSource::read(void* buffer, std::uint64_t length) {
    const std::uint64_t offset = source_->position();
    const std::uint64_t n = source_->read(buffer, length);
    zeroMasked(offset, static_cast<unsigned char*>(buffer), n);
    return n;
}

sources::ReadResult MaskedBlockSource::readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                                              std::uint32_t timeoutMs) {
    const sources::ReadResult result = source_->readAt(offset, buffer, length, timeoutMs);
    if (result.ok) zeroMasked(offset, static_cast<unsigned char*>(buffer), result.bytesRead);
    return result;
}

}  // namespace ovl::capture
