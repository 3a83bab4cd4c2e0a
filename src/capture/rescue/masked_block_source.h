// A block source whose given regions read as zeros: the blocks an imported image's rescue never
// finished hold whatever the rescue tool left there, and the archive stores zeros for them like
// for every other unreadable region. The regions are known beforehand, so they are neither
// counted as zero-filled nor listed among the source's bad regions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sources/block_source.h"

namespace ovl::capture {

class MaskedBlockSource final : public sources::BlockSource {
public:
    // Takes over the source; the regions may come in any order and overlap.
    MaskedBlockSource(std::unique_ptr<sources::BlockSource> source, const std::vector<sources::BadRegion>& zeroRegions);

    std::uint64_t read(void* buffer, std::uint64_t length) override;
    sources::ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length,
                               std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override { source_->seekTo(offset); }
    std::uint64_t position() const override { return source_->position(); }
    std::uint64_t size() const override { return source_->size(); }
    std::uint32_t sectorSize() const override { return source_->sectorSize(); }
    const std::vector<sources::BadRegion>& badRegions() const override { return source_->badRegions(); }
    std::uint64_t zeroFilledBytes() const override { return source_->zeroFilledBytes(); }

private:
    // Zeroes the parts of [offset, offset + length) of the buffer that lie in a region.
    void zeroMasked(std::uint64_t offset, unsigned char* buffer, std::uint64_t length) const;

    std::unique_ptr<sources::BlockSource> source_;
    std::vector<sources::BadRegion> regions_;  // ascending, merged
};

}  // namespace ovl::capture
