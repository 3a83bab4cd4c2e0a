// Where the ISO 9660 reader's files lie (layout) and which bytes of the volume the filesystem
// uses (allocatedRanges): the volume keeps no allocation map, so both directory trees are walked.
#include <functional>
#include <set>

#include "base/tool_error.h"
#include "core/control.h"
#include "fs/iso9660/iso9660_reader.h"
#include "image/allocated_ranges.h"

namespace ovl::fs::iso9660 {

// Turns the file's pieces into image segments, then lays the image's unreadable ranges over them
// as gaps in file offsets. An empty file yields no segments, and a directory returns before any
// piece is looked up.
fs::FileLayout Iso9660Reader::layout(const fs::ImageFile& file) {
    if (!file.unsupportedReason.empty()) throw ToolError(file.unsupportedReason);
    fs::FileLayout layout;
    if (file.directory) return layout;
    std::vector<IsoPiece> pieces;
    if (file.contiguous) {
        // Both values are narrowed to 32 bits below, so a larger one must be refused rather than
        // cut short.
        if (file.identity > 0xFFFFFFFFull || file.size > 0xFFFFFFFFull)
            throw ToolError("invalid ISO 9660 file identity");
        pieces.push_back({static_cast<std::uint32_t>(file.identity), static_cast<std::uint32_t>(file.size)});
    } else {
        // First extent and total size form the key under which registerMultiExtentFiles stores the
        // pieces. That cache may have been emptied while other directories were listed, so a miss
        // is answered by listing the parent again.
        const std::pair<std::uint64_t, std::uint64_t> key{file.identity, file.size};
        auto found = multiExtentLayouts_.find(key);
        if (found == multiExtentLayouts_.end()) {
            // Its directory's listing registers the layouts of the multi-extent files it holds.
            const std::size_t slash = file.path.rfind('/');
            list(resolve(slash == std::string::npos ? std::string() : file.path.substr(0, slash)));
            found = multiExtentLayouts_.find(key);
        }
        if (found == multiExtentLayouts_.end()) {
            throw ToolError("ISO 9660 multi-extent layout is not available; list its directory first");
        }
        pieces = found->second;
    }
    std::uint64_t placed = 0;
    for (const IsoPiece& piece : pieces) {
        if (piece.length == 0) continue;
        if (std::uint64_t{piece.extent} * kSectorBytes + piece.length > set_.readableLength) {
            throw ToolError("ISO 9660 extent lies outside the volume");
        }
        const std::uint64_t imageOffset = volume_.imageOffset(std::uint64_t{piece.extent} * kSectorBytes);
        // Pieces that follow on in the image share one segment: 4096 bytes at sector 100 and a
        // piece at sector 102 join up. The segment keeps its file offset, since the pieces are
        // taken in file order.
        if (!layout.segments.empty() &&
            layout.segments.back().imageOffset + layout.segments.back().length == imageOffset) {
            layout.segments.back().length += piece.length;
        } else {
            fs::LayoutSegment segment;
            segment.imageOffset = imageOffset;
            segment.fileOffset = placed;
            segment.length = piece.length;
            layout.segments.push_back(segment);
        }
        placed += piece.length;
    }
    if (placed != file.size) throw ToolError("ISO 9660 extents do not cover the file size");
    std::uint64_t gapTotal = 0;
    for (const fs::LayoutSegment& segment : layout.segments) {
        core::throwIfCancelledAtInterval("mapping ISO 9660 file");
        for (const sources::BadRegion& bad : volume_.image().unreadableRanges(segment.imageOffset, segment.length)) {
            // Moves the bad range from image to file offsets: with a segment at image offset
            // 204800 and file offset 4096, a bad range at 206848 becomes a gap at 4096 + 2048 =
            // 6144.
            const sources::BadRegion gap{segment.fileOffset + (bad.offset - segment.imageOffset), bad.length};
            gapTotal += gap.length;
            // Gaps that touch in the file are joined even when they come from segments lying apart
            // in the image.
            if (!layout.gaps.empty() && layout.gaps.back().offset + layout.gaps.back().length == gap.offset) {
                layout.gaps.back().length += gap.length;
            } else {
                layout.gaps.push_back(gap);
            }
        }
    }
    // Without gaps the state keeps its default; gaps covering the whole size mean that nothing of
    // the file can be read.
    if (gapTotal > 0) layout.state = gapTotal == file.size ? fs::kLayoutMissing : fs::kLayoutPartial;
    return layout;
}

// Collects ranges as volume offsets, first the descriptors and path tables, then the served tree,
// then the directories of the other tree. Whatever leaves the allocation uncertain throws instead
// of returning a partial map.
std::vector<sources::BadRegion> Iso9660Reader::allocatedRanges() {
    std::vector<sources::BadRegion> ranges;
    auto addRange = [&](std::uint64_t extent, std::uint64_t length) {
        if (length == 0) return;
        // Whole sectors count as used, so a length of 2049 becomes 4096. The 32-bit test on the
        // extent comes before the multiplication, which therefore cannot overflow.
        const std::uint64_t rounded = (length + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
        if (extent > 0xFFFFFFFFull || extent * kSectorBytes + rounded > set_.readableLength) {
            throw ToolError("ISO 9660 allocation lies outside the volume; using the full sweep");
        }
        if (ranges.size() >= kMaxRawAllocationRanges) {
            throw ToolError("ISO 9660 allocation map exceeds the 1,000,000 range limit");
        }
        ranges.push_back({extent * kSectorBytes, rounded});
    };
    // Covers the 16 sectors before the descriptors and the descriptors with their terminator: a
    // count of 3 gives 19 sectors, or 38912 bytes.
    addRange(0, (std::uint64_t{set_.descriptorCount} + 16) * kSectorBytes);
    for (const IsoPiece& table : set_.pathTables) addRange(table.extent, table.length);

    // Directories are known by their first extent; meeting one twice would repeat its subtree or
    // recurse without end.
    std::set<std::uint64_t> walked;
    std::size_t entriesSeen = 0;
    std::function<void(const fs::ImageFile&, int)> walkFiles = [&](const fs::ImageFile& directory, int depth) {
        core::throwIfCancelledAtInterval("mapping ISO 9660 allocation");
        if (depth > kMaxTreeDepth) throw ToolError("ISO 9660 directory tree is too deep");
        if (!walked.insert(directory.identity).second)
            throw ToolError("ISO 9660 directory tree contains a cycle or alias");
        addRange(directory.identity, directory.size);
        // Receives the continuation areas of the directory's own and parent records, which produce
        // no entries that could carry them.
        std::vector<IsoPiece> sink;
        for (const IsoEntry& entry : listEntries(directory, &sink)) {
            if (++entriesSeen > kMaxAllocationEntries) {
                throw ToolError("ISO 9660 allocation walk exceeds the 100,000 entry limit");
            }
            // Wherever allocationKnown is cleared a reason is set too, so this message has a text
            // to begin with.
            if (!entry.allocationKnown)
                throw ToolError(entry.reason + "; its allocation is unknown, using the full sweep");
            for (const IsoPiece& area : entry.continuationAreas) addRange(area.extent, area.length);
            if (entry.directory) {
                // A subdirectory's own extent is added by the call that walks it, not here.
                walkFiles(makeImageFile(entry, directory), depth + 1);
            } else {
                for (const IsoPiece& piece : entry.pieces) addRange(piece.extent, piece.length);
            }
        }
        for (const IsoPiece& area : sink) addRange(area.extent, area.length);
    };
    walkFiles(rootEntry(), 0);

    // With Joliet present there are two directory trees and the walk above covered the served one.
    // From the other tree this adds directory extents; its file records are passed over.
    if (set_.hasJoliet) {
        std::set<std::uint64_t> extentsWalked;
        std::size_t directoriesSeen = 0;
        std::function<void(std::uint64_t, std::uint64_t, int)> walkDirectories = [&](std::uint64_t extent,
                                                                                     std::uint64_t size, int depth) {
            core::throwIfCancelledAtInterval("mapping ISO 9660 allocation");
            if (depth > kMaxTreeDepth) throw ToolError("ISO 9660 directory tree is too deep");
            if (!extentsWalked.insert(extent).second) {
                throw ToolError("ISO 9660 directory tree contains a cycle or alias");
            }
            if (++directoriesSeen > kMaxAllocationEntries) {
                throw ToolError("ISO 9660 allocation walk exceeds the 100,000 entry limit");
            }
            addRange(extent, size);
            std::vector<IsoPiece> subdirectories;
            forEachIsoRecord(readDirectoryExtent(extent, size, "directory"), [&](const IsoRecord& record) {
                if ((record.flags & kFlagDirectory) == 0 || record.selfOrParent()) return;
                if ((record.flags & kFlagMultiExtent) != 0) {
                    throw ToolError("ISO 9660 directory recorded in multiple extents is not supported");
                }
                if (record.dataLength == 0 || record.dataLength > kMaxDirectoryBytes ||
                    std::uint64_t{record.extent} * kSectorBytes + record.dataLength > set_.readableLength) {
                    throw ToolError("ISO 9660 directory lies outside the volume or exceeds 32 MiB");
                }
                // Recursion waits until the records are done, so the directory's bytes are freed
                // before the next level is read.
                subdirectories.push_back({record.extent, record.dataLength});
            });
            for (const IsoPiece& sub : subdirectories) walkDirectories(sub.extent, sub.length, depth + 1);
        };
        // The tree not being served: the primary one under Joliet names, otherwise the Joliet one.
        const IsoRoot& other = namingTree_ == kNamingJoliet ? set_.primaryRoot : set_.jolietRoot;
        walkDirectories(other.extent, other.size, 0);
    }

    // Up to here the offsets count from the start of the volume, as the bounds check in addRange
    // needs; callers get image offsets.
    for (sources::BadRegion& range : ranges) range.offset = volume_.imageOffset(range.offset);
    return image::mergeAllocatedRanges(std::move(ranges));
}

}  // namespace ovl::fs::iso9660
