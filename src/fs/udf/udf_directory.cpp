// File entries, allocation descriptor walks and directory listings of the UDF reader.
#include <set>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/udf/udf_names.h"
#include "fs/udf/udf_reader.h"
#include "fs/udf/udf_tag.h"

namespace ovl::fs::udf {
namespace {

// Fixed part of a file identifier; the implementation use bytes and then the name follow it.
constexpr std::size_t kIdentifierHeader = 38;
constexpr std::uint8_t kCharacteristicDirectory = 2;
constexpr std::uint8_t kCharacteristicDeleted = 4;
constexpr std::uint8_t kCharacteristicParent = 8;
// The descriptors of a continuation extent start right after their length field at offset 20.
constexpr std::size_t kAllocationExtentHeader = 24;

// Packs an entry's address into one number: reference 1, block 5 becomes 0x100000005. It serves as
// cache key and as file identity, which list and layout unpack again.
std::uint64_t entryKey(std::uint16_t reference, std::uint32_t block) { return std::uint64_t{reference} << 32 | block; }

}  // namespace

// Reads and parses a file entry once and then answers from the cache. Failures throw before the
// insert, so they are not cached.
Icb UdfReader::fileEntry(std::uint16_t partitionReference, std::uint32_t block) {
    const std::uint64_t key = entryKey(partitionReference, block);
    if (const Icb* cached = entries_.find(key)) return *cached;
    const std::vector<std::uint8_t> bytes = readMetadataBlock(translate(partitionReference, block));
    // The tag is checked against the block number within the partition, not the translated
    // address.
    const std::uint16_t id = checkUdfTag(bytes, block, "file entry");
    if (id != kTagFileEntry && id != kTagExtendedFileEntry)
        throw ToolError("UDF directory entry does not reference a file entry");
    Icb icb = parseUdfFileEntry(bytes, id);
    entries_.insert(key, icb, icb.descriptors.size());
    return icb;
}

// Hands each extent of types 0 to 2 to `step` and follows type 3, a continuation, by itself. The
// walk ends when `step` returns false, at an all-zero first word, or when less than one descriptor
// is left.
void UdfReader::walkAllocationDescriptors(std::span<const std::uint8_t> descriptors, std::uint8_t type,
                                          std::uint16_t partitionReference,
                                          const std::function<bool(const Extent&)>& step) {
    if (type != kShortDescriptors && type != kLongDescriptors)
        throw ToolError("unsupported UDF allocation descriptor type");
    const std::size_t size = type == kShortDescriptors ? 8 : 16;
    // A copy, because a continuation replaces the contents.
    std::vector<std::uint8_t> current(descriptors.begin(), descriptors.end());
    std::set<std::uint64_t> followed;
    std::uint32_t seen = 0;
    std::size_t at = 0;
    while (current.size() - at >= size) {
        // Counts over the whole chain, not per extent, so continuations do not renew the
        // allowance.
        if (++seen > kMaxDescriptorsPerWalk) throw ToolError("UDF allocation descriptor limit exceeded");
        const std::uint8_t* d = current.data() + at;
        const std::uint32_t raw = core::loadLe32(d);
        if (raw == 0) return;
        // The top two bits are the type and the other 30 the length: 0x40000800 is type 1 with
        // 2048 bytes. Short descriptors take the caller's partition reference, long ones carry
        // their own.
        Extent extent{raw >> 30, raw & 0x3FFFFFFF, core::loadLe32(d + 4),
                      type == kLongDescriptors ? core::loadLe16(d + 8) : partitionReference};
        // A zero length with a nonzero type lands here; with type 0 the whole word is zero and has
        // already ended the walk.
        if (extent.length == 0) throw ToolError("UDF allocation descriptor with zero length");
        at += size;
        if (extent.type < 3) {
            if (!step(extent)) return;
            continue;
        }
        if (extent.length > kMaxDescriptorExtentBytes || extent.length % blockSize_ != 0) {
            throw ToolError("invalid UDF allocation extent length");
        }
        // An extent met a second time means the chain loops; the size test also bounds chains that
        // never repeat.
        if (followed.size() >= kMaxContinuationExtents ||
            !followed.insert(entryKey(extent.partitionReference, extent.position)).second) {
            throw ToolError("cyclic UDF allocation extent chain");
        }
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t i = 0; i < extent.length / blockSize_; ++i) {
            if (std::uint64_t{extent.position} + i > 0xFFFFFFFF) throw ToolError("UDF allocation extent overflow");
            const std::vector<std::uint8_t> block =
                readMetadataBlock(translate(extent.partitionReference, extent.position + i));
            bytes.insert(bytes.end(), block.begin(), block.end());
        }
        if (checkUdfTag(bytes, extent.position, "allocation extent descriptor") != kTagAllocationExtent) {
            throw ToolError("UDF allocation extent has the wrong tag");
        }
        const std::uint32_t length = core::loadLe32(bytes.data() + 20);
        if (length > bytes.size() - kAllocationExtentHeader) {
            throw ToolError("UDF allocation extent descriptors exceed their extent");
        }
        // Replaces the old descriptors, so whatever followed the continuation in the previous
        // extent is not read.
        current.assign(bytes.begin() + kAllocationExtentHeader, bytes.begin() + kAllocationExtentHeader + length);
        at = 0;
    }
}

// Reads a whole directory into memory. Beside the bytes it records where each extent starts in
// them and at which block, which list needs to work out the block of each identifier.
Stream UdfReader::contents(const Icb& icb, std::uint16_t partitionReference, std::uint32_t block) {
    if (icb.informationLength > kMaxDirectoryBytes) throw ToolError("UDF directory exceeds the 64 MiB reader limit");
    Stream stream;
    if (icb.descriptorType == kEmbeddedData) {
        stream.bytes.assign(icb.descriptors.begin(),
                            icb.descriptors.begin() + static_cast<std::ptrdiff_t>(icb.informationLength));
        // Embedded identifiers lie in the file entry's own block.
        stream.extents.push_back({0, block});
        return stream;
    }
    walkAllocationDescriptors(icb.descriptors, icb.descriptorType, partitionReference, [&](const Extent& extent) {
        if (stream.bytes.size() >= icb.informationLength) return false;
        // A directory with a hole is refused, whereas layout accepts holes in files.
        if (extent.type != 0) throw ToolError("UDF directory has unrecorded extents");
        stream.extents.push_back({stream.bytes.size(), extent.position});
        const std::uint64_t take = std::min<std::uint64_t>(extent.length, icb.informationLength - stream.bytes.size());
        for (std::uint64_t done = 0, i = 0; done < take; ++i) {
            core::throwIfCancelledAtInterval("reading UDF directory");
            if (extent.position + i > 0xFFFFFFFF) throw ToolError("UDF directory extent overflow");
            const std::vector<std::uint8_t> bytes = readMetadataBlock(
                translate(extent.partitionReference, static_cast<std::uint32_t>(extent.position + i)));
            const std::uint64_t piece = std::min<std::uint64_t>(blockSize_, take - done);
            stream.bytes.insert(stream.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(piece));
            done += piece;
        }
        return true;
    });
    // Also stricter than layout, which reports an uncovered tail as missing: a directory cut short
    // would hide entries.
    if (stream.bytes.size() < icb.informationLength) {
        throw ToolError("UDF directory descriptors cover less than its information length");
    }
    return stream;
}

// Parses the directory's identifiers in sequence and loads each child's file entry for its type,
// size and time. Damage to the directory itself fails the listing, while an unreadable child only
// marks its own entry.
std::vector<fs::ImageFile> UdfReader::list(const fs::ImageFile& directory) {
    if (!directory.directory) throw ToolError("path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    const auto reference = static_cast<std::uint16_t>(directory.identity >> 32);
    const auto block = static_cast<std::uint32_t>(directory.identity);
    const Icb icb = fileEntry(reference, block);
    if (icb.fileType != kFileTypeDirectory) throw ToolError("UDF entry is not a directory");
    if (!icb.reason.empty()) throw ToolError(icb.reason);
    const Stream stream = contents(icb, reference, block);
    const std::vector<std::uint8_t>& bytes = stream.bytes;
    std::vector<fs::ImageFile> entries;
    std::set<std::string> names;
    std::size_t extent = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        core::throwIfCancelledAtInterval("listing UDF directory");
        const std::size_t left = bytes.size() - at;
        if (left < kIdentifierHeader) throw ToolError("truncated UDF file identifier");
        const std::uint8_t* fid = bytes.data() + at;
        const std::uint16_t implementationUse = core::loadLe16(fid + 36);
        const std::uint8_t nameLength = fid[19];
        // Rounds up to a multiple of four: 38 + 0 + 9 is 47 and takes 48 bytes. The result is at
        // least 40, so the loop always advances.
        const std::size_t total = (kIdentifierHeader + implementationUse + nameLength + 3) & ~std::size_t{3};
        if (total > left) throw ToolError("UDF file identifier exceeds its directory");
        std::uint64_t location = block;
        // `at` only grows, so the search for the extent holding it resumes where the last one
        // stopped.
        if (icb.descriptorType != kEmbeddedData) {
            while (extent + 1 < stream.extents.size() && stream.extents[extent + 1].first <= at) ++extent;
            // With 2048-byte blocks and extents starting at (0, block 100) and (4096, block 300),
            // offset 6200 is 2104 bytes into the second, hence block 301.
            location = stream.extents[extent].second + (at - stream.extents[extent].first) / blockSize_;
            if (location > 0xFFFFFFFF) throw ToolError("UDF directory block overflow");
        }
        if (checkUdfTag({fid, total}, static_cast<std::uint32_t>(location), "file identifier") != kTagFileIdentifier) {
            throw ToolError("UDF directory contains a descriptor that is not a file identifier");
        }
        // Advanced before the skip below, so deleted and parent identifiers are stepped over too;
        // `fid` still points at the current one.
        at += total;
        const std::uint8_t characteristics = fid[18];
        // Skipped before the name is decoded, so a deleted name does not clash with a live one.
        if ((characteristics & (kCharacteristicDeleted | kCharacteristicParent)) != 0) continue;
        const std::string name = decodeUdfName({fid + kIdentifierHeader + implementationUse, nameLength});
        // Paths are looked up by name, so a second entry of the same name could not be reached.
        if (!names.insert(name).second) throw ToolError("duplicate UDF filename");
        if (entries.size() >= kMaxDirectoryEntries) throw ToolError("UDF directory exceeds the entry limit");
        const std::uint16_t childReference = core::loadLe16(fid + 28);
        const std::uint32_t childBlock = core::loadLe32(fid + 24);
        // Entries of the root have no leading slash, matching the prefixes resolve looks up.
        std::string path = directory.path.empty() ? name : directory.path + "/" + name;
        const bool directoryFlag = (characteristics & kCharacteristicDirectory) != 0;
        Icb child;
        try {
            child = fileEntry(childReference, childBlock);
        } catch (const ToolError& e) {
            // Keeps the child visible with the error as its reason; list and layout throw that
            // text when asked for it. Its type comes from the identifier's flag alone.
            fs::ImageFile unreadable;
            unreadable.path = std::move(path);
            unreadable.directory = directoryFlag;
            unreadable.identity = entryKey(childReference, childBlock);
            unreadable.unsupportedReason = e.what();
            entries.push_back(std::move(unreadable));
            continue;
        }
        // Outside the try block: a contradiction between flag and file entry fails the whole
        // listing.
        entries.push_back(makeImageFile(child, entryKey(childReference, childBlock), std::move(path), directoryFlag));
    }
    return entries;
}

// Combines the file entry with the flag from its identifier, which must agree on whether this is a
// directory. Only data files get a size here.
fs::ImageFile UdfReader::makeImageFile(const Icb& icb, std::uint64_t identity, std::string path,
                                       bool directoryFlag) const {
    fs::ImageFile file;
    file.path = std::move(path);
    file.identity = identity;
    file.modifiedUnix = icb.modifiedUnix;
    if (icb.fileType == kFileTypeDirectory) {
        if (!directoryFlag) throw ToolError("UDF file entry is a directory but its directory entry is not");
        file.directory = true;
    } else {
        if (directoryFlag) throw ToolError("UDF directory entry names a file entry that is not a directory");
        if (isUdfDataFileType(icb.fileType)) {
            file.size = icb.informationLength;
        } else if (icb.fileType == kFileTypeSymlink) {
            file.unsupportedReason = "UDF symbolic links are not extracted";
            file.dataless = true;
        } else {
            file.unsupportedReason = "UDF special file (type " + std::to_string(icb.fileType) + ") is not extracted";
            file.dataless = true;
        }
    }
    // Runs last so that the file entry's own reason replaces one given for the type, and the entry
    // no longer counts as dataless.
    if (!icb.reason.empty()) {
        file.unsupportedReason = icb.reason;
        file.dataless = false;
    }
    return file;
}

}  // namespace ovl::fs::udf
