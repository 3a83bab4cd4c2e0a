#include "fs/hfs/hfs_fork.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"

namespace ovl::fs::hfs {
namespace {

std::uint64_t extentBlocks(const std::vector<std::uint64_t>& extents) {
    std::uint64_t sum = 0;
    for (const std::uint64_t e : extents) sum += extentCount(e);
    return sum;
}

void checkAllocation(const Fork& fork, const HfsGeometry& geometry) {
    if (fork.blockCount > geometry.totalBlocks || fork.blockCount * geometry.blockSize < fork.logicalSize) {
        throw ToolError("invalid HFS fork allocation");
    }
    if (extentBlocks(fork.extents) > fork.blockCount) throw ToolError("excess HFS fork extents");
}

}  // namespace

std::vector<std::uint64_t> parseExtentRecord(std::span<const std::uint8_t> bytes, const HfsGeometry& geometry) {
    const std::size_t width = geometry.isPlus ? 8 : 4;
    const std::size_t count = geometry.isPlus ? 8 : 3;
    if (bytes.size() < width * count) throw ToolError("invalid HFS extent bounds");
    std::vector<std::uint64_t> extents;
    bool ended = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* d = bytes.data() + i * width;
        const std::uint32_t start = geometry.isPlus ? core::loadBe32(d) : core::loadBe16(d);
        const std::uint32_t blocks = geometry.isPlus ? core::loadBe32(d + 4) : core::loadBe16(d + 2);
        if (blocks == 0) {
            if (start != 0) throw ToolError("invalid empty HFS extent");
            ended = true;
            continue;
        }
        if (ended || start >= geometry.totalBlocks || blocks > geometry.totalBlocks - start) {
            throw ToolError("invalid HFS extent bounds");
        }
        extents.push_back(packExtent(start, blocks));
    }
    return extents;
}

Fork parseForkData(std::span<const std::uint8_t> bytes, const HfsGeometry& geometry) {
    Fork fork;
    fork.logicalSize = core::loadBe64(bytes.data());
    fork.blockCount = core::loadBe32(bytes.data() + 12);
    fork.extents = parseExtentRecord(bytes.subspan(16, 64), geometry);
    checkAllocation(fork, geometry);
    return fork;
}

Fork plainHfsFork(std::uint32_t logicalSize, std::uint32_t physicalSize, std::span<const std::uint8_t> record,
                  const HfsGeometry& geometry) {
    if (logicalSize > 0x7FFFFFFFu || physicalSize % geometry.blockSize != 0 ||
        physicalSize / geometry.blockSize > geometry.totalBlocks) {
        throw ToolError("invalid HFS fork size");
    }
    Fork fork;
    fork.logicalSize = logicalSize;
    fork.blockCount = physicalSize / geometry.blockSize;
    fork.extents = parseExtentRecord(record, geometry);
    checkAllocation(fork, geometry);
    return fork;
}

Fork hfsMdbFork(std::span<const std::uint8_t> mdb, std::size_t sizeOffset, std::size_t extentOffset,
                const HfsGeometry& geometry) {
    Fork fork;
    fork.logicalSize = core::loadBe32(mdb.data() + sizeOffset);
    fork.blockCount = (fork.logicalSize + geometry.blockSize - 1) / geometry.blockSize;
    fork.extents = parseExtentRecord(mdb.subspan(extentOffset, 12), geometry);
    checkAllocation(fork, geometry);
    return fork;
}

Fork mapHfsExtents(Fork fork, std::uint32_t fileId, bool resource, const HfsOverflowMap& overflow,
                   const HfsGeometry& geometry) {
    std::uint64_t mapped = extentBlocks(fork.extents);
    while (mapped < fork.blockCount) {
        core::throwIfCancelledAtInterval("mapping HFS extents");
        if (fork.extents.size() > kMaxForkExtents) throw ToolError("HFS extent limit exceeded");
        // Start blocks of overflow keys are 32 bits wide; a fork reaching past that has no record.
        const auto found = mapped > 0xFFFFFFFFu ? overflow.end()
                                                : overflow.find({fileId, resource, static_cast<std::uint32_t>(mapped)});
        if (found == overflow.end() || found->second.empty()) {
            throw ToolError("HFS fork needs missing or unreadable overflow extents");
        }
        for (const std::uint64_t e : found->second) {
            if (extentCount(e) > fork.blockCount - mapped) throw ToolError("HFS overflow exceeds allocation");
            fork.extents.push_back(e);
            mapped += extentCount(e);
        }
    }
    std::vector<std::uint64_t> sorted = fork.extents;
    std::sort(sorted.begin(), sorted.end(),
              [](std::uint64_t a, std::uint64_t b) { return extentStart(a) < extentStart(b); });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (extentStart(sorted[i]) < std::uint64_t{extentStart(sorted[i - 1])} + extentCount(sorted[i - 1])) {
            throw ToolError("overlapping HFS fork extents");
        }
    }
    fork.extentEnds.clear();
    std::uint64_t end = 0;
    for (const std::uint64_t e : fork.extents) {
        end += std::uint64_t{extentCount(e)} * geometry.blockSize;
        fork.extentEnds.push_back(end);
    }
    return fork;
}

}  // namespace ovl::fs::hfs
