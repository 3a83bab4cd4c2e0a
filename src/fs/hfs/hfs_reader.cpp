#include "fs/hfs/hfs_reader.h"

#include <algorithm>
#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/filesystem_registry.h"
#include "fs/hfs/hfs_btree.h"
#include "fs/layout_state.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::hfs {
namespace {

constexpr std::uint64_t kHeaderOffset = 1024;
constexpr std::uint64_t kHeaderBytes = 512;
constexpr std::uint16_t kPlainSignature = 0x4244;  // "BD"
constexpr std::uint16_t kPlusSignature = 0x482B;   // "H+"
constexpr std::uint16_t kHfsxSignature = 0x4858;   // "HX"
constexpr std::uint32_t kContentProtected = 0x40000000;
constexpr std::uint32_t kExtentsFileId = 3;
constexpr std::uint32_t kCatalogFileId = 4;
constexpr std::uint32_t kAllocationFileId = 6;

bool isPlusSignature(std::uint16_t signature) { return signature == kPlusSignature || signature == kHfsxSignature; }

}  // namespace

std::string probeHfs(const fs::VolumeSource& volume) {
    if (volume.length() < 2048) return {};
    const std::vector<std::uint8_t> header = volume.read(kHeaderOffset, kHeaderBytes);
    switch (core::loadBe16(header.data())) {
        case kPlusSignature:
            return "HFS+";
        case kHfsxSignature:
            return "HFSX";
        case kPlainSignature:
            return "HFS";
        default:
            return {};
    }
}

std::unique_ptr<fs::FilesystemReader> createHfsReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<HfsReader>(image, std::move(volume));
}

fs::FilesystemDriver hfsDriver() { return {{"HFS+", "HFSX", "HFS"}, kOutsideVolume, probeHfs, createHfsReader, true}; }

HfsReader::HfsReader(image::ImageSource& image, volumes::ImageVolume volume)
    : HfsReader(image, findStart(image, std::move(volume))) {}

HfsReader::Start HfsReader::findStart(image::ImageSource& image, volumes::ImageVolume volume) {
    const fs::VolumeSource outer(image, volume, kOutsideVolume);
    std::vector<std::uint8_t> header = outer.read(kHeaderOffset, kHeaderBytes);
    if (core::loadBe16(header.data()) == kPlainSignature && isPlusSignature(core::loadBe16(header.data() + 124))) {
        const std::uint64_t blockSize = core::loadBe32(header.data() + 20);
        const std::uint64_t start =
            blockSize * core::loadBe16(header.data() + 126) + std::uint64_t{core::loadBe16(header.data() + 28)} * 512;
        const std::uint64_t length = blockSize * core::loadBe16(header.data() + 128);
        if (!outer.contains(start, length) || length < 2048) throw ToolError("invalid embedded HFS+ volume");
        volume.offset = outer.imageOffset(start);
        volume.length = length;
        header = fs::VolumeSource(image, volume, kOutsideVolume).read(kHeaderOffset, kHeaderBytes);
    }
    return {std::move(volume), std::move(header)};
}

HfsReader::HfsReader(image::ImageSource& image, Start start) : volume_(image, start.volume, kOutsideVolume) {
    const std::vector<std::uint8_t>& header = start.header;
    const std::uint16_t signature = core::loadBe16(header.data());
    if (isPlusSignature(signature)) {
        geometry_.isPlus = true;
        name_ = signature == kHfsxSignature ? "HFSX" : "HFS+";
        if (core::loadBe16(header.data() + 2) != (signature == kHfsxSignature ? 5 : 4)) {
            throw ToolError("unsupported HFS+ version");
        }
        if ((core::loadBe32(header.data() + 4) & kContentProtected) != 0) {
            throw ToolError("HFS content-protected volume is not opened");
        }
        geometry_.blockSize = core::loadBe32(header.data() + 40);
        geometry_.totalBlocks = core::loadBe32(header.data() + 44);
    } else if (signature == kPlainSignature) {
        name_ = "HFS";
        geometry_.blockSize = core::loadBe32(header.data() + 20);
        geometry_.totalBlocks = core::loadBe16(header.data() + 18);
        allocationStart_ = std::uint64_t{core::loadBe16(header.data() + 28)} * 512;
    } else {
        throw ToolError("not an HFS volume");
    }
    const std::uint32_t bs = geometry_.blockSize;
    if (bs < 512 || bs > 1048576 || bs % 512 != 0 || (geometry_.isPlus && (bs & (bs - 1)) != 0) ||
        geometry_.totalBlocks == 0 || allocationStart_ > volume_.length() ||
        std::uint64_t{bs} * geometry_.totalBlocks > volume_.length() - allocationStart_) {
        throw ToolError("invalid HFS allocation geometry");
    }
    if (geometry_.totalBlocks > kMaxBitmapBlocks) throw ToolError("HFS allocation bitmap exceeds limit");

    const std::span<const std::uint8_t> h(header);
    Fork allocation;
    Fork extents;
    Fork catalog;
    if (geometry_.isPlus) {
        allocation = parseForkData(h.subspan(112, 80), geometry_);
        extents = parseForkData(h.subspan(192, 80), geometry_);
        catalog = parseForkData(h.subspan(272, 80), geometry_);
    } else {
        extents = hfsMdbFork(h, 130, 134, geometry_);
        catalog = hfsMdbFork(h, 146, 150, geometry_);
    }
    std::uint64_t inlineBlocks = 0;
    for (const std::uint64_t e : extents.extents) inlineBlocks += extentCount(e);
    if (inlineBlocks < extents.blockCount) throw ToolError("self-fragmented HFS extent tree is not supported");
    if (extents.logicalSize != 0) {
        loadOverflow(mapHfsExtents(std::move(extents), kExtentsFileId, false, overflow_, geometry_));
    }
    catalog = mapHfsExtents(std::move(catalog), kCatalogFileId, false, overflow_, geometry_);

    const std::uint64_t bitmapBytes = (std::uint64_t{geometry_.totalBlocks} + 7) / 8;
    if (geometry_.isPlus) {
        allocation = mapHfsExtents(std::move(allocation), kAllocationFileId, false, overflow_, geometry_);
        bitmap_.reserve(bitmapBytes);
        for (std::uint64_t at = 0; at < bitmapBytes; at += kBitmapPiece) {
            const std::vector<std::uint8_t> piece = readFork(allocation, at, std::min(kBitmapPiece, bitmapBytes - at));
            bitmap_.insert(bitmap_.end(), piece.begin(), piece.end());
        }
    } else {
        const std::uint64_t at = std::uint64_t{core::loadBe16(header.data() + 14)} * 512;
        bitmap_ = volume_.read(at, bitmapBytes);
    }
    bitmapLoaded_ = true;
    loadCatalog(catalog);
}

bool HfsReader::isAllocated(std::uint64_t block) const { return (bitmap_[block / 8] & (0x80 >> (block % 8))) != 0; }

std::vector<std::uint8_t> HfsReader::readFork(const Fork& fork, std::uint64_t offset, std::uint64_t length) {
    if (offset > fork.logicalSize || length > fork.logicalSize - offset || length > kMaxForkRead) {
        throw ToolError("invalid HFS fork read");
    }
    std::vector<std::uint8_t> out;
    out.reserve(length);
    const std::uint64_t bs = geometry_.blockSize;
    std::size_t i = std::upper_bound(fork.extentEnds.begin(), fork.extentEnds.end(), offset) - fork.extentEnds.begin();
    std::uint64_t position = offset;
    for (; out.size() < length && i < fork.extents.size() && i < fork.extentEnds.size(); ++i) {
        const std::uint64_t extentBegin = fork.extentEnds[i] - std::uint64_t{extentCount(fork.extents[i])} * bs;
        const std::uint64_t within = position - extentBegin;
        const std::uint64_t take = std::min(length - out.size(), fork.extentEnds[i] - position);
        const std::uint64_t first = extentStart(fork.extents[i]) + within / bs;
        if (bitmapLoaded_) {
            for (std::uint64_t b = first; b <= extentStart(fork.extents[i]) + (within + take - 1) / bs; ++b) {
                if (!isAllocated(b)) throw ToolError("HFS metadata references unallocated blocks");
            }
        }
        const std::uint64_t at = allocationStart_ + std::uint64_t{extentStart(fork.extents[i])} * bs + within;
        const std::vector<std::uint8_t> piece = volume_.read(at, take);
        out.insert(out.end(), piece.begin(), piece.end());
        position += take;
    }
    if (out.size() < length) throw ToolError("incomplete HFS metadata fork");
    return out;
}

void HfsReader::loadOverflow(const Fork& fork) {
    readHfsBTree(
        fork, [this](const Fork& f, std::uint64_t offset, std::uint64_t length) { return readFork(f, offset, length); },
        [this](std::span<const std::uint8_t> record) { parseOverflowRecord(record, geometry_, overflow_); });
}

void HfsReader::loadCatalog(const Fork& fork) {
    readHfsBTree(
        fork, [this](const Fork& f, std::uint64_t offset, std::uint64_t length) { return readFork(f, offset, length); },
        [this](std::span<const std::uint8_t> record) { parseCatalogRecord(record, geometry_, catalog_); });
    children_ = buildHfsChildren(catalog_);
}

std::string HfsReader::filesystemName() { return name_; }

const HfsEntry& HfsReader::entryOf(const fs::ImageFile& file) const {
    const auto found =
        file.identity > 0xFFFFFFFFu ? catalog_.end() : catalog_.find(static_cast<std::uint32_t>(file.identity));
    if (found == catalog_.end()) throw ToolError("unknown HFS catalog ID");
    return found->second;
}

fs::ImageFile HfsReader::makeImageFile(std::uint32_t id, const std::string& path) const {
    const HfsEntry& entry = catalog_.at(id);
    fs::ImageFile file;
    file.path = path;
    file.size = entry.folder ? 0 : entry.dataFork.logicalSize;
    file.directory = entry.folder;
    file.identity = id;
    file.unsupportedReason = entry.unsupportedReason;
    file.dataless = entry.dataless;
    file.hfsModified = entry.modified;
    file.namedStreamCount = entry.resourceFork.logicalSize > 0 ? 1 : 0;
    return file;
}

fs::ImageFile HfsReader::rootEntry() { return makeImageFile(kRootFolderId, ""); }

// From the catalog's index of children, not a listing: a path through a file is not found.
std::optional<fs::ImageFile> HfsReader::findChild(const fs::ImageFile& directory, const std::string& path) {
    const auto children = children_.find(static_cast<std::uint32_t>(directory.identity));
    if (children == children_.end()) return std::nullopt;
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const std::uint32_t child : children->second) {
        if (catalog_.at(child).name == name) return makeImageFile(child, path);
    }
    return std::nullopt;
}

std::string HfsReader::pathNotFound(const std::string& path, const std::string&) {
    return "HFS path not found: " + path;
}

std::vector<fs::ImageFile> HfsReader::list(const fs::ImageFile& directory) {
    if (!entryOf(directory).folder) throw ToolError("not an HFS folder");
    std::vector<fs::ImageFile> out;
    const auto children = children_.find(static_cast<std::uint32_t>(directory.identity));
    if (children == children_.end()) return out;
    const std::string prefix = directory.path.empty() ? "" : directory.path + "/";
    out.reserve(children->second.size());
    for (const std::uint32_t child : children->second)
        out.push_back(makeImageFile(child, prefix + catalog_.at(child).name));
    return out;
}

std::vector<fs::ImageFile> HfsReader::namedStreams(const fs::ImageFile& file) {
    const HfsEntry& entry = entryOf(file);
    if (entry.resourceFork.logicalSize == 0) return {};
    fs::ImageFile stream = file;
    stream.directory = false;
    stream.streamName = kResourceForkStream;
    stream.size = entry.resourceFork.logicalSize;
    stream.namedStreamCount = 0;
    return {stream};
}

fs::FileLayout HfsReader::layout(const fs::ImageFile& file) {
    const HfsEntry& entry = entryOf(file);
    if (!entry.unsupportedReason.empty()) throw ToolError(entry.unsupportedReason);
    if (entry.folder) return {};
    const bool resource = file.streamName == kResourceForkStream;
    if (!resource && !file.streamName.empty()) throw ToolError("unknown HFS fork");
    const Fork fork = mapHfsExtents(resource ? entry.resourceFork : entry.dataFork,
                                    static_cast<std::uint32_t>(file.identity), resource, overflow_, geometry_);
    fs::FileLayout layout;
    const std::uint64_t bs = geometry_.blockSize;
    std::uint64_t position = 0;
    std::uint64_t steps = 0;
    for (const std::uint64_t e : fork.extents) {
        for (std::uint64_t j = 0; j < extentCount(e) && position < fork.logicalSize; ++j) {
            if (++steps > kMaxPayloadSteps) throw ToolError("HFS payload traversal limit exceeded");
            core::throwIfCancelledAtInterval("mapping HFS file");
            const std::uint64_t block = std::uint64_t{extentStart(e)} + j;
            fs::LayoutSegment segment;
            segment.imageOffset = volume_.imageOffset(allocationStart_ + block * bs);
            segment.fileOffset = position;
            segment.length = std::min(bs, fork.logicalSize - position);
            segment.missing = !isAllocated(block);
            position += segment.length;
            if (!layout.segments.empty()) {
                fs::LayoutSegment& last = layout.segments.back();
                if (last.missing == segment.missing && last.imageOffset + last.length == segment.imageOffset) {
                    last.length += segment.length;
                    continue;
                }
            }
            layout.segments.push_back(segment);
        }
    }
    for (const fs::LayoutSegment& segment : layout.segments) {
        const std::size_t before = layout.gaps.size();
        if (segment.missing) {
            layout.detail = "HFS data references unallocated blocks";
            layout.gaps.push_back({segment.fileOffset, segment.length});
        } else {
            fs::addSegmentGaps(volume_.image(), segment, layout);
        }
        // A gap continuing the one before it joins it.
        for (std::size_t g = std::max<std::size_t>(before, 1); g < layout.gaps.size();) {
            sources::BadRegion& previous = layout.gaps[g - 1];
            if (previous.offset + previous.length == layout.gaps[g].offset) {
                previous.length += layout.gaps[g].length;
                layout.gaps.erase(layout.gaps.begin() + static_cast<std::ptrdiff_t>(g));
            } else {
                ++g;
            }
        }
    }
    fs::settleLayoutState(layout, fork.logicalSize);
    return layout;
}

std::vector<sources::BadRegion> HfsReader::allocatedRanges() {
    std::vector<sources::BadRegion> map;
    image::addAllocatedRange(map, volume_.imageOffset(0), allocationStart_);
    const std::uint64_t bs = geometry_.blockSize;
    for (std::uint64_t b = 0; b < geometry_.totalBlocks; ++b) {
        if (b % 4096 == 0) core::throwIfCancelled("reading HFS allocation");
        if (isAllocated(b)) image::addAllocatedRange(map, volume_.imageOffset(allocationStart_ + b * bs), bs);
    }
    return map;
}

fs::EntryProperties HfsReader::properties(const fs::ImageFile& file) {
    return {{"hfs_modified_seconds_since_1904", std::to_string(file.hfsModified)}};
}

}  // namespace ovl::fs::hfs
