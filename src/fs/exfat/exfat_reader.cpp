/*
 * Opens an exFAT volume, lists its directories, maps file contents to image offsets and reports
 * allocated space. Opening checks the boot region and loads the root directory, bitmap and up-case
 * table, which later calls use from memory. Directories and system tables go through
 * readExfatChain, which throws on damage, while mapClusters records damage in the layout instead.
 * Both take clusters one at a time through the same budget, cycle and allocation checks.
 */
#include "fs/exfat/exfat_reader.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/exfat/exfat_directory.h"
#include "fs/exfat/exfat_system_entries.h"
#include "fs/fat/chain_step_budget.h"
#include "fs/fat/fat_properties.h"
#include "fs/filesystem_registry.h"
#include "fs/layout_state.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::exfat {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;

}  // namespace

// A volume too short for a boot sector gives the empty answer instead of a read error.
std::string probeExfat(const fs::VolumeSource& volume) {
    if (volume.length() < kBootSectorBytes) return {};
    return hasExfatName(volume.read(0, kBootSectorBytes)) ? "exFAT" : "";
}

std::unique_ptr<fs::FilesystemReader> createExfatReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<ExfatReader>(image, std::move(volume));
}

fs::FilesystemDriver exfatDriver() { return {{"exFAT"}, kOutsideVolume, probeExfat, createExfatReader, false}; }

ExfatReader::ExfatReader(image::ImageSource& image, volumes::ImageVolume volume)
    : volume_(image, volume, kOutsideVolume) {
    // The sector size must be known first, since the boot region is 12 sectors of that size. The
    // step budget must be set before any chain is read, or the first step would already exceed it.
    const std::uint64_t sectorSize = checkExfatBootSector(volume_.read(0, kBootSectorBytes));
    geometry_ = parseExfatBootRegion(volume_.read(0, kBootRegionSectors * sectorSize), volume_.length());
    stepBudget_ = fat::chainStepBudget(geometry_.clusterCount);
    loadExfatSystemEntries();
}

void ExfatReader::loadExfatSystemEntries() {
    // An expected length of 0 reads the root to the end of its chain, because no entry records its
    // size. The bitmap is not loaded yet, so this pass checks only heap range, cycles and limits.
    root_ = readExfatChain(geometry_.rootCluster, 0, false, kMaxDirectoryBytes);
    const ExfatSystemEntries system = findExfatSystemEntries(root_, geometry_.clusterCount);
    bitmap_ = readExfatChain(system.bitmapCluster, system.bitmapLength, false, kMaxBitmapBytes);
    // With the bitmap in force, both chains are read again so that each is proven allocated.
    bitmapLoaded_ = true;
    readExfatChain(system.bitmapCluster, system.bitmapLength, false, kMaxBitmapBytes);
    root_ = readExfatChain(geometry_.rootCluster, 0, false, kMaxDirectoryBytes);
    const std::vector<std::uint8_t> table =
        readExfatChain(system.upcaseCluster, system.upcaseLength, false, kMaxUpcaseBytes);
    expandExfatUpcase(table, system.upcaseChecksum, upcase_);
}

// Exactly `stepBudget_` steps are granted; the next one throws.
void ExfatReader::spendStep() {
    if (++*spending_ > stepBudget_) throw ToolError("exFAT traversal exceeds reader limit");
}

// Bit 0 of byte 0 stands for cluster 2: cluster 13 gives k = 11, which is bit 3 of byte 1. Needs a
// heap cluster and a loaded bitmap, whose length findExfatSystemEntries has checked against the
// cluster count.
bool ExfatReader::isAllocated(std::uint64_t cluster) const {
    const std::uint64_t k = cluster - 2;
    return (bitmap_[k / 8] >> (k % 8) & 1) != 0;
}

void ExfatReader::requireAllocated(std::uint64_t cluster) const {
    if (!geometry_.isHeapCluster(cluster)) throw ToolError("invalid exFAT cluster");
    if (bitmapLoaded_ && !isAllocated(cluster)) throw ToolError("unallocated cluster in exFAT stream");
}

// The heap starts at cluster 2, so cluster 5 lies three cluster sizes past `heapOffset`.
std::uint64_t ExfatReader::clusterOffset(std::uint64_t cluster) const {
    if (!geometry_.isHeapCluster(cluster)) throw ToolError("invalid exFAT cluster");
    return geometry_.heapOffset + (cluster - 2) * geometry_.clusterSize;
}

std::uint32_t ExfatReader::nextCluster(std::uint64_t cluster) {
    spendStep();
    if (!geometry_.isHeapCluster(cluster)) throw ToolError("invalid exFAT cluster");
    // The FAT is indexed by the cluster number itself, without the shift by 2 that the heap and
    // the bitmap need.
    const std::uint32_t value = core::loadLe32(volume_.read(geometry_.fatOffset + 4 * cluster, 4).data());
    // 0 can mean the end because heap clusters start at 2. Any other value outside the heap, a
    // free or bad-cluster mark included, is refused below.
    if (value == kEndOfChain) return 0;
    if (!geometry_.isHeapCluster(value)) throw ToolError("invalid exFAT cluster");
    return value;
}

std::vector<std::uint8_t> ExfatReader::readExfatChain(std::uint64_t first, std::uint64_t expected, bool contiguous,
                                                      std::uint64_t limit) {
    if (limit < expected) throw ToolError("exFAT metadata exceeds reader limit");
    std::vector<std::uint8_t> bytes;
    std::unordered_set<std::uint64_t> visited;
    // A first cluster of 0 skips the loop: empty bytes when no length is expected, a short chain
    // otherwise.
    for (std::uint64_t cluster = first; cluster != 0;) {
        spendStep();
        if (!visited.insert(cluster).second) throw ToolError("cyclic exFAT metadata chain");
        requireAllocated(cluster);
        // The last piece is cut to the expected length: 10000 bytes in 4096-byte clusters are read
        // as 4096, 4096 and 1808.
        const std::uint64_t piece = expected == 0
                                        ? geometry_.clusterSize
                                        : std::min<std::uint64_t>(geometry_.clusterSize, expected - bytes.size());
        if (piece > limit - bytes.size()) throw ToolError("exFAT metadata exceeds reader limit");
        const std::uint64_t start = clusterOffset(cluster);
        // Clusters can reach 32 MiB, so each is read in parts of at most `kMaxChainPiece`.
        for (std::uint64_t done = 0; done < piece;) {
            const std::uint64_t length = std::min(kMaxChainPiece, piece - done);
            const std::vector<std::uint8_t> part = volume_.read(start + done, length);
            bytes.insert(bytes.end(), part.begin(), part.end());
            done += length;
        }
        // Returns before the next link is looked up, so the FAT entry of the last needed cluster
        // is not examined.
        if (expected != 0 && bytes.size() == expected) return bytes;
        // Contiguous streams have no end mark, so they need a nonzero `expected` to stop.
        // Following the FAT spends a second step per cluster, in nextCluster.
        cluster = contiguous ? cluster + 1 : nextCluster(cluster);
    }
    if (expected != 0) throw ToolError("short exFAT metadata chain");
    return bytes;
}

// The path stays empty, which is how list recognises the root.
fs::ImageFile ExfatReader::rootEntry() {
    fs::ImageFile root;
    root.directory = true;
    root.identity = geometry_.rootCluster;
    return root;
}

std::vector<fs::ImageFile> ExfatReader::list(const fs::ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    // The root was read whole at opening and costs no steps.
    if (directory.path.empty()) return decodeExfatDirectory(root_, "", geometry_, upcase_);
    const std::vector<std::uint8_t> bytes =
        readExfatChain(directory.identity, directory.size, directory.contiguous, kMaxDirectoryBytes);
    return decodeExfatDirectory(bytes, directory.path, geometry_, upcase_);
}

void ExfatReader::forEachEntryAgain(const fs::ImageFile& directory,
                                    const std::function<void(const fs::ImageFile&)>& visit) {
    // The folder is read whole on the second budget before the first entry is handed over, so
    // that `visit`'s own reads (a file's layout, the folders below) spend the reader's.
    std::vector<fs::ImageFile> entries;
    // The switch must be undone on failure too, or later reads would go on spending the second
    // budget.
    spending_ = &againSteps_;
    try {
        entries = list(directory);
    } catch (...) {
        spending_ = &steps_;
        throw;
    }
    spending_ = &steps_;
    for (const fs::ImageFile& entry : entries) visit(entry);
}

// A ToolError does not leave this method: segments mapped so far stay, the message goes to
// `detail` and the rest becomes a gap. With 10000 valid bytes in 4096-byte clusters and a bad
// third cluster, it returns 8192 and records a gap of 1808 bytes.
std::uint64_t ExfatReader::mapClusters(const fs::ImageFile& file, std::uint64_t valid, fs::FileLayout& layout) {
    std::uint64_t position = 0;
    try {
        std::unordered_set<std::uint64_t> seen;
        for (std::uint64_t cluster = file.identity; position < valid;) {
            spendStep();
            if (!seen.insert(cluster).second) throw ToolError("cyclic exFAT file chain");
            requireAllocated(cluster);
            fs::LayoutSegment segment;
            segment.imageOffset = volume_.imageOffset(clusterOffset(cluster));
            segment.fileOffset = position;
            segment.length = std::min<std::uint64_t>(geometry_.clusterSize, valid - position);
            layout.segments.push_back(segment);
            fs::addSegmentGaps(volume_.image(), segment, layout);
            position += segment.length;
            // A chain end gives cluster 0, which the next turn refuses as invalid.
            if (position < valid) cluster = file.contiguous ? cluster + 1 : nextCluster(cluster);
        }
    } catch (const ToolError& e) {
        layout.detail = e.what();
        if (position < valid) layout.gaps.push_back({position, valid - position});
    }
    return position;
}

// The segments cover the file in order: mapped clusters, then a missing part if mapping stopped
// early, then a sparse tail. A file of 10000 bytes with 6000 valid, in 4096-byte clusters, gets
// segments of 4096 and 1904 bytes and a sparse tail of 4000.
fs::FileLayout ExfatReader::layout(const fs::ImageFile& file) {
    fs::FileLayout layout;
    if (file.directory) return layout;
    // Bytes past the valid data length read as zeros; a listed entry never has it past its size.
    const std::uint64_t valid = std::min(file.validLength, file.size);
    const std::uint64_t mapped = mapClusters(file, valid, layout);
    if (mapped < valid) {
        fs::LayoutSegment missing;
        missing.fileOffset = mapped;
        missing.length = valid - mapped;
        missing.missing = true;
        layout.segments.push_back(missing);
    }
    if (valid < file.size) {
        fs::LayoutSegment tail;
        tail.fileOffset = valid;
        tail.length = file.size - valid;
        tail.sparse = true;
        layout.segments.push_back(tail);
    }
    // Applies only when the whole content should be on disk and none of it was mapped. A file with
    // a sparse tail goes to the general rule even if nothing was mapped.
    if (file.size != 0 && mapped == 0 && valid == file.size) {
        layout.state = fs::kLayoutMetadataOnly;
    } else {
        fs::settleLayoutState(layout, file.size);
    }
    return layout;
}

std::vector<sources::BadRegion> ExfatReader::allocatedRanges() {
    std::vector<sources::BadRegion> map;
    // Everything before the heap, the FAT included, has no bits in the bitmap and is added as one
    // range.
    image::addAllocatedRange(map, volume_.imageOffset(0), geometry_.heapOffset);
    // Runs of set bits become one range each: the same map as one range per cluster.
    std::uint64_t runStart = 0;
    std::uint64_t runLength = 0;
    // `k` counts from 0, so it stands for cluster k + 2. With bits 0, 1 and 3 set and 4096-byte
    // clusters, the ranges are 8192 and 4096 bytes long.
    for (std::uint64_t k = 0; k < geometry_.clusterCount; ++k) {
        if (k % 4096 == 0) core::throwIfCancelled("reading exFAT allocation");
        if ((bitmap_[k / 8] >> (k % 8) & 1) == 0) continue;
        const std::uint64_t offset = volume_.imageOffset(geometry_.heapOffset + k * geometry_.clusterSize);
        if (runLength != 0 && runStart + runLength == offset) {
            runLength += geometry_.clusterSize;
            continue;
        }
        image::addAllocatedRange(map, runStart, runLength);
        runStart = offset;
        runLength = geometry_.clusterSize;
    }
    // A run is otherwise handed over only when a later one starts, so the last must be closed
    // here.
    image::addAllocatedRange(map, runStart, runLength);
    return map;
}

std::string ExfatReader::filesystemName() { return "exFAT"; }

fs::EntryProperties ExfatReader::properties(const fs::ImageFile& file) { return fat::fatEntryProperties(file); }

}  // namespace ovl::fs::exfat
