// One disk assembled from a base source with some of its ranges served by other sources (the
// frozen image of each volume over that volume's range of the disk). Failures of the underlying
// sources are handled as the drive reader handles its own: failed pieces are re-read sector by
// sector, unreadable sectors zero-filled and recorded, a vanished device ends the read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sources/block_source.h"

namespace ovl::sources {

struct CompositeMapping {
    std::uint64_t diskOffset = 0;  // where the overlay starts on the composite disk
    std::uint64_t length = 0;
    std::shared_ptr<BlockSource> source;  // shared with whoever built the mapping
    std::uint64_t sourceOffset = 0;       // offset in source that corresponds to diskOffset
};

// One piece of a split request; source points at the base or a mapping's source.
struct CompositePiece {
    BlockSource* source = nullptr;
    std::uint64_t sourceOffset = 0;
    std::uint64_t length = 0;
};

class CompositeBlockSource final : public BlockSource {
public:
    // Sorts and validates the mappings; throws ToolError naming the first fault.
    CompositeBlockSource(std::unique_ptr<BlockSource> base, std::vector<CompositeMapping> mappings,
                         std::int32_t blockTimeoutMs, std::int32_t sectorTimeoutMs);
    ~CompositeBlockSource() override;

    std::uint64_t read(void* buffer, std::uint64_t length) override;
    ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t timeoutMs) override;
    void seekTo(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return base_->size(); }
    std::uint32_t sectorSize() const override { return base_->sectorSize(); }
    const std::vector<BadRegion>& badRegions() const override { return badRegions_; }
    std::uint64_t zeroFilledBytes() const override { return zeroFilledBytes_; }

    // The pieces of [offset, offset + length) in ascending disk order.
    std::vector<CompositePiece> splitRange(std::uint64_t offset, std::uint64_t length) const;

private:
    [[noreturn]] void throwDisconnected(std::uint64_t offset) const;

    std::unique_ptr<BlockSource> base_;
    std::vector<CompositeMapping> mappings_;
    std::int32_t blockTimeoutMs_;
    std::int32_t sectorTimeoutMs_;
    std::uint64_t position_ = 0;
    std::vector<BadRegion> badRegions_;
    std::uint64_t zeroFilledBytes_ = 0;
};

}  // namespace ovl::sources
