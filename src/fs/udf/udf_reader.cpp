/*
 * Mounts a UDF volume and maps its partition-relative block addresses to blocks of the volume. The
 * constructor does the whole mount: it finds an anchor, takes the block size from it, and reads
 * the descriptors in an order where later steps use state set by earlier ones. After that,
 * translate resolves a map reference and block, readMetadataBlock consults the space bitmap, and
 * readBlock does the final bounds check. Damage is reported as ToolError, which is caught where
 * another anchor, descriptor sequence, sparing table or metadata file can take over.
 */
#include "fs/udf/udf_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/filesystem_registry.h"
#include "fs/udf/udf_tag.h"

namespace ovl::fs::udf {
namespace {

// Partition descriptors are keyed from here up by partition number, other descriptors by their
// 16-bit identifier, so the two cannot collide in one table. Partition 3 gets key 0x10003.
constexpr std::uint32_t kPartitionKey = 0x10000;
constexpr std::size_t kMapTableStart = 440;

// For extents that are recorded or walked for integrity descriptors; readSequence gets the raw
// length and rejects an oversized one instead.
std::uint32_t cappedLength(std::uint32_t length) { return std::min(length, kMaxDescriptorExtentBytes); }

bool textAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::string_view text) {
    // The bounds test comes first, so text running past the end is a mismatch, not an overread.
    // Bytes after the text are ignored.
    return offset + text.size() <= bytes.size() && std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// The top two bits of the first word are the extent type and the low 30 its length: 0x40000800 is
// type 1 with 2048 bytes. The caller guarantees eight readable bytes.
SpaceExtent spaceExtentAt(const std::uint8_t* p) {
    const std::uint32_t raw = core::loadLe32(p);
    return {raw >> 30, raw & 0x3FFFFFFF, core::loadLe32(p + 4)};
}

// Rounds up, so 2049 bytes in 2048-byte blocks take 2 blocks and 0 bytes take none. The 64-bit sum
// cannot wrap for the 32-bit lengths passed here.
std::uint64_t blocksFor(std::uint64_t bytes, std::uint32_t blockSize) { return (bytes + blockSize - 1) / blockSize; }

}  // namespace

std::unique_ptr<fs::FilesystemReader> createUdfReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<UdfReader>(image, std::move(volume));
}

fs::FilesystemDriver udfDriver() { return {{"UDF"}, kOutsideVolume, probeUdf, createUdfReader, true}; }

UdfReader::UdfReader(image::ImageSource& image, volumes::ImageVolume volume) : volume_(image, volume, kOutsideVolume) {
    const Recognition recognition = scanRecognition(volume_, false);
    if (!recognition.nsr) throw ToolError("this volume is not supported by the UDF reader");
    recognitionEnd_ = recognition.end;
    findAnchor();
}

// The block size is not known yet, so each size is tried with its own candidates: block 256 is
// byte 131072 with 512-byte blocks but byte 524288 with 2048-byte ones.
void UdfReader::findAnchor() {
    for (const std::uint32_t size : kAnchorBlockSizes) {
        for (const std::uint64_t block : anchorCandidates(volume_.length() / size)) {
            std::vector<std::uint8_t> anchor;
            // An unreadable block or bad tag merely moves on to the next candidate. Reading the
            // descriptors stays outside this try, so once an anchor is accepted, their errors end
            // the mount.
            try {
                anchor = volume_.read(block * size, size);
                if (checkUdfTag(anchor, static_cast<std::uint32_t>(block), "anchor") != kTagAnchor) continue;
            } catch (const ToolError&) {
                continue;
            }
            // Both must be set before readVolumeDescriptors, because readBlock depends on them.
            // The division drops a partial block at the end of the volume.
            blockSize_ = size;
            blockCount_ = volume_.length() / size;
            readVolumeDescriptors(anchor);
            return;
        }
    }
    throw ToolError("UDF anchor volume descriptor pointer not found");
}

void UdfReader::readVolumeDescriptors(const std::vector<std::uint8_t>& anchor) {
    // On disk each extent stores its length before its location, the reverse of the order in
    // DescriptorExtent.
    const DescriptorExtent mainExtent{core::loadLe32(anchor.data() + 20), core::loadLe32(anchor.data() + 16)};
    const DescriptorExtent reserveExtent{core::loadLe32(anchor.data() + 28), core::loadLe32(anchor.data() + 24)};
    descriptorExtents_ = {{mainExtent.location, cappedLength(mainExtent.length)},
                          {reserveExtent.location, cappedLength(reserveExtent.length)}};
    std::map<std::uint32_t, Descriptor> table;
    // A sequence that reads without error but holds no logical volume descriptor counts as damaged
    // too, which sends the main one to the reserve.
    const auto readOne = [&](const DescriptorExtent& extent) {
        readSequence(extent.length, extent.location, table);
        if (!table.contains(kTagLogicalVolume)) throw ToolError("UDF logical volume descriptor not found");
    };
    try {
        readOne(mainExtent);
    } catch (const ToolError&) {
        // A damaged main sequence: the reserve copy stands in for all of it.
        descriptorExtents_.resize(2);
        // A leftover entry with a higher sequence number would otherwise win over its reserve
        // counterpart in readSequence.
        table.clear();
        readOne(reserveExtent);
    }
    // The lookup cannot fail, since readOne has checked for this key. The reference points into
    // the table, which must stay unchanged while it is used.
    const std::vector<std::uint8_t>& lvd = table.at(kTagLogicalVolume).bytes;
    readLogicalVolume(lvd);
    // Must run before readFileSet, whose metadata reads go through isFree and therefore need
    // closed_.
    readIntegrity({core::loadLe32(lvd.data() + 436), cappedLength(core::loadLe32(lvd.data() + 432))});
    readPartitions(table);
    readPartitionMaps(lvd);
    readFileSet(lvd);
}

// Collects the prevailing descriptors of one sequence into the table, following pointers to
// further extents. It may throw halfway, leaving the table partly filled; the caller deals with
// that.
void UdfReader::readSequence(std::uint32_t length, std::uint32_t location, std::map<std::uint32_t, Descriptor>& table) {
    int hops = 0;
    for (;;) {
        if (length == 0 || length > kMaxDescriptorExtentBytes)
            throw ToolError("invalid UDF volume descriptor sequence extent");
        bool next = false;
        const std::uint64_t blocks = blocksFor(length, blockSize_);
        for (std::uint64_t i = 0; i < blocks && !next; ++i) {
            // Widened first, so a location near the 32-bit limit is caught by the next test rather
            // than wrapping to block 0.
            const std::uint64_t block = std::uint64_t{location} + i;
            if (block > 0xFFFFFFFF) throw ToolError("UDF volume descriptor sequence overflow");
            std::vector<std::uint8_t> bytes = readBlock(block);
            // An all-zero tag ends the sequence quietly, as a terminating descriptor does, and so
            // must be tested before checkUdfTag sees the block.
            if (std::all_of(bytes.begin(), bytes.begin() + kTagBytes, [](std::uint8_t b) { return b == 0; })) return;
            const std::uint16_t id = checkUdfTag(bytes, static_cast<std::uint32_t>(block), "volume descriptor");
            if (id == kTagTerminating) return;
            if (id == kTagVolumePointer) {
                // The hop limit stops pointers that lead back to each other from looping forever.
                if (++hops > kMaxPointerHops) throw ToolError("UDF volume descriptor pointer chain exceeds 8 hops");
                length = core::loadLe32(bytes.data() + 20);
                location = core::loadLe32(bytes.data() + 24);
                if (length == 0 || length > kMaxDescriptorExtentBytes) {
                    throw ToolError("invalid UDF volume descriptor sequence extent");
                }
                descriptorExtents_.push_back({location, length});
                // Ends the inner loop, abandoning the rest of this extent, and lets the outer loop
                // restart with the new length and location.
                next = true;
                continue;
            }
            if (id == 0 || id > kTagIntegrity) continue;
            const std::uint32_t key = id == kTagPartition ? kPartitionKey + core::loadLe16(bytes.data() + 22) : id;
            const std::uint32_t sequence = core::loadLe32(bytes.data() + 16);
            const auto kept = table.find(key);
            // The highest sequence number wins, and on a tie the later block does: after 4,
            // another 4 replaces it but a 2 is ignored.
            if (kept == table.end() || sequence >= kept->second.sequenceNumber)
                table[key] = {sequence, std::move(bytes)};
        }
        // Reaching the end of the extent without a terminating descriptor is accepted.
        if (!next) return;
    }
}

void UdfReader::readLogicalVolume(const std::vector<std::uint8_t>& lvd) {
    // Offsets elsewhere are computed from the anchor's block size, so a volume that declares
    // another size is refused.
    if (core::loadLe32(lvd.data() + 212) != blockSize_)
        throw ToolError("UDF logical block size contradicts the anchor");
    name_ = "UDF";
    if (textAt(lvd, 217, "*OSTA UDF Compliant")) {
        const std::uint16_t revision = core::loadLe16(lvd.data() + 240);
        char text[8];
        // The revision is written as hexadecimal digits, so 0x0250 prints as 02.50, and dropping
        // the leading zero gives the name UDF 2.50.
        std::snprintf(text, sizeof text, "%02x.%02x", revision >> 8, revision & 0xFF);
        name_ += ' ';
        name_ += text[0] == '0' ? text + 1 : text;
    }
}

// Finds whether the volume was closed cleanly. Later descriptors overwrite closed_, so the last
// valid one met decides; a following extent without a valid descriptor leaves the earlier answer
// standing.
void UdfReader::readIntegrity(DescriptorExtent extent) {
    integrityExtents_.push_back(extent);
    for (int walked = 0; walked < kMaxIntegrityExtents; ++walked) {
        DescriptorExtent next{};
        bool named = false;
        const std::uint64_t blocks = blocksFor(extent.length, blockSize_);
        for (std::uint64_t i = 0; i < blocks; ++i) {
            const std::uint64_t block = std::uint64_t{extent.location} + i;
            if (block > 0xFFFFFFFF) break;
            if (block >= blockCount_) throw ToolError("UDF block outside volume");
            std::vector<std::uint8_t> bytes;
            // A bad or foreign block just ends this extent, since a missing integrity descriptor
            // does not fail the mount. A block outside the volume does, as that test sits before
            // the try.
            try {
                bytes = readBlock(block);
                if (checkUdfTag(bytes, static_cast<std::uint32_t>(block), "integrity descriptor") != kTagIntegrity)
                    break;
            } catch (const ToolError&) {
                break;
            }
            closed_ = core::loadLe32(bytes.data() + 28) == 1;
            next = {core::loadLe32(bytes.data() + 36), core::loadLe32(bytes.data() + 32)};
            named = true;
        }
        // Checked before the next extent is recorded, so integrityExtents_ holds just those this
        // loop walks. The count limit also ends circular chains.
        if (!named || next.length == 0 || walked + 1 == kMaxIntegrityExtents) return;
        extent = {next.location, cappedLength(next.length)};
        integrityExtents_.push_back(extent);
    }
}

void UdfReader::readPartitions(const std::map<std::uint32_t, Descriptor>& table) {
    // Partition keys sort after all plain identifiers, so this visits exactly the partition
    // descriptors.
    for (auto it = table.lower_bound(kPartitionKey); it != table.end(); ++it) {
        const std::vector<std::uint8_t>& pd = it->second.bytes;
        UdfPartition p;
        p.start = core::loadLe32(pd.data() + 188);
        p.length = core::loadLe32(pd.data() + 192);
        // The length may reach past the end of the volume; readBlock still rejects each block
        // beyond it.
        if (p.length == 0 || p.start >= blockCount_) throw ToolError("UDF partition outside its volume");
        // The digit after the zero is not compared, so NSR02 and NSR03 both pass.
        if (!textAt(pd, 25, "+NSR") || pd[29] != '0')
            throw ToolError("UDF partition contents are not an NSR file system");
        p.table = spaceExtentAt(pd.data() + 56);
        p.bitmap = spaceExtentAt(pd.data() + 64);
        p.present = true;
        partitions_[static_cast<std::uint16_t>(it->first - kPartitionKey)] = p;
    }
}

// Parses the maps first, then loads what the sparable and metadata ones refer to, because those
// loads use maps_ themselves.
void UdfReader::readPartitionMaps(const std::vector<std::uint8_t>& lvd) {
    const std::uint32_t tableLength = core::loadLe32(lvd.data() + 264);
    const std::uint32_t count = core::loadLe32(lvd.data() + 268);
    if (tableLength > blockSize_ - kMapTableStart || count < 1 || count > kMaxPartitionMaps) {
        throw ToolError("invalid UDF partition map table");
    }
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Makes sure the type and length bytes lie inside the table before they are read. Testing
        // for less than 2 first keeps the subtraction from wrapping.
        if (tableLength < 2 || at > tableLength - 2) throw ToolError("UDF partition map table overflows its length");
        const std::uint8_t* m = lvd.data() + kMapTableStart + at;
        const std::uint8_t type = m[0];
        const std::uint8_t length = m[1];
        // A length of at least 2 guarantees progress. In a 70-byte table, a 6-byte type 1 map is
        // followed at offset 6 by a 64-byte type 2 map that ends it exactly.
        if (length < 2 || length > tableLength - at) throw ToolError("UDF partition map exceeds its table");
        MapEntry map;
        if (type == 1) {
            if (length != 6) throw ToolError("invalid UDF type 1 partition map");
            map.partition = core::loadLe16(m + 4);
        } else if (type == 2) {
            if (length != 64) throw ToolError("invalid UDF type 2 partition map");
            const std::vector<std::uint8_t> entry(m, m + 64);
            map.partition = core::loadLe16(m + 38);
            if (textAt(entry, 5, "*UDF Virtual Partition")) {
                throw ToolError("UDF virtual partitions (write-once media) are not supported");
            } else if (textAt(entry, 5, "*UDF Sparable Partition")) {
                map.kind = MapKind::sparable;
                map.packetLength = core::loadLe16(m + 40);
                const std::uint8_t tables = m[42];
                map.sparingTableSize = core::loadLe32(m + 44);
                // The 56 bytes are the table's header before its entries, and four locations from
                // offset 48 just fill the 64-byte map. A zero packet length would make translate
                // divide by zero.
                if (map.packetLength == 0 || tables < 1 || tables > 4 || map.sparingTableSize < 56 ||
                    map.sparingTableSize > kMaxSparingTableBytes) {
                    throw ToolError("invalid UDF sparable partition map");
                }
                for (std::uint8_t k = 0; k < tables; ++k) map.sparingTables.push_back(core::loadLe32(m + 48 + 4 * k));
            } else if (textAt(entry, 5, "*UDF Metadata Partition")) {
                map.kind = MapKind::metadata;
                map.metadataFile = core::loadLe32(m + 40);
                map.mirrorFile = core::loadLe32(m + 44);
            } else {
                throw ToolError("unknown UDF type 2 partition map");
            }
        } else {
            throw ToolError("unknown UDF partition map type");
        }
        // The position in maps_ is the partition reference used in addresses, so the maps must
        // keep their order on disk.
        maps_.push_back(std::move(map));
        at += length;
    }
    // Called for its exception: each map must name a partition that has a descriptor.
    for (const MapEntry& map : maps_) partition(map.partition);
    // Sparing tables come before metadata files, because a metadata file may lie on a sparable
    // partition and is then read through its sparing map.
    for (MapEntry& map : maps_) {
        if (map.kind == MapKind::sparable) loadSparingTable(map);
    }
    for (MapEntry& map : maps_) {
        if (map.kind != MapKind::metadata) continue;
        // Outside the try because the mirror needs the same host map, so its absence cannot be
        // helped by falling back.
        hostMap(map.partition, "UDF partition has no map");
        try {
            loadMetadataFile(map, map.metadataFile, kFileTypeMetadata);
        } catch (const ToolError&) {
            loadMetadataFile(map, map.mirrorFile, kFileTypeMetadataMirror);
        }
    }
}

// Tries the copies in turn and keeps the first valid one. If all fail, the last copy's error is
// thrown.
void UdfReader::loadSparingTable(MapEntry& map) {
    std::string failure = "UDF sparing table not found";
    for (const std::uint32_t location : map.sparingTables) {
        try {
            std::vector<std::uint8_t> bytes;
            const std::uint64_t blocks = blocksFor(map.sparingTableSize, blockSize_);
            for (std::uint64_t i = 0; i < blocks; ++i) {
                // Table locations are blocks of the volume, not of a partition, so they bypass
                // translate.
                const std::vector<std::uint8_t> block = readBlock(std::uint64_t{location} + i);
                bytes.insert(bytes.end(), block.begin(), block.end());
            }
            // Cuts the padding of the last block, so the entry count is checked against the
            // declared size: 100 entries need 56 + 800 = 856 bytes.
            bytes.resize(map.sparingTableSize);
            if (checkUdfTag(bytes, location, "sparing table") != kTagSparingTable ||
                !textAt(bytes, 17, "*UDF Sparing Table")) {
                throw ToolError("UDF sparing table identifier mismatch");
            }
            const std::uint16_t entries = core::loadLe16(bytes.data() + 48);
            if (56 + std::uint64_t{8} * entries > bytes.size()) throw ToolError("UDF sparing table exceeds its size");
            std::map<std::uint32_t, std::uint32_t> sparing;
            for (std::uint16_t k = 0; k < entries; ++k) {
                const std::uint32_t packet = core::loadLe32(bytes.data() + 56 + 8 * k);
                const std::uint32_t mapped = core::loadLe32(bytes.data() + 60 + 8 * k);
                // Values this high do not name a packet to be remapped, so the entry is skipped.
                if (packet >= 0xFFFFFFF0) continue;
                // Entries must start on a packet boundary, since translate looks them up by packet
                // start. The whole replacement packet must lie in the volume, and a packet listed
                // twice is rejected.
                if (packet % map.packetLength != 0 || mapped >= blockCount_ ||
                    map.packetLength > blockCount_ - mapped || !sparing.emplace(packet, mapped).second) {
                    throw ToolError("invalid UDF sparing table entry");
                }
            }
            // Stored after all entries have passed, so a rejected copy leaves nothing behind for
            // the next attempt.
            map.sparing = std::move(sparing);
            return;
        } catch (const ToolError& e) {
            failure = e.what();
        }
    }
    throw ToolError(failure);
}

// Builds the table that translate uses for a metadata partition: the file's extents, each with its
// first file block and its place in the host partition.
void UdfReader::loadMetadataFile(MapEntry& map, std::uint32_t location, std::uint8_t fileType) {
    const std::uint16_t host = hostMap(map.partition, "UDF partition has no map");
    // The location is relative to the host partition, so it goes through the host's map and any
    // sparing.
    const std::vector<std::uint8_t> block = readMetadataBlock(translate(host, location));
    const std::uint16_t id = checkUdfTag(block, location, "metadata file entry");
    if (id != kTagFileEntry && id != kTagExtendedFileEntry) throw ToolError("UDF metadata file entry is invalid");
    const FileEntryAreas areas = fileEntryAreas(block, id);
    if (areas.strategy != kStrategyPlain || areas.fileType != fileType)
        throw ToolError("UDF metadata file entry is invalid");
    if (areas.descriptorType > kLongDescriptors || !areas.fits(blockSize_)) {
        throw ToolError("UDF metadata file entry exceeds its block");
    }
    const UdfPartition& hostPartition = partition(map.partition);
    std::vector<MetadataExtent> extents;
    std::uint64_t running = 0;
    const auto first = block.begin() + static_cast<std::ptrdiff_t>(areas.base + areas.extendedAttributes);
    const std::vector<std::uint8_t> descriptors(first, first + areas.descriptorBytes);
    walkAllocationDescriptors(descriptors, areas.descriptorType, host, [&](const Extent& extent) {
        // Extents must be whole blocks and stay on a non-metadata map of the same partition,
        // because translate later resolves them through that partition's host map.
        if (extent.length % blockSize_ != 0 || extent.type > 2 || extent.partitionReference >= maps_.size() ||
            maps_[extent.partitionReference].kind == MapKind::metadata ||
            maps_[extent.partitionReference].partition != map.partition) {
            throw ToolError("invalid UDF metadata file extent");
        }
        const std::uint32_t count = extent.length / blockSize_;
        // Keeping the total within the partition's 32-bit length makes the narrowing of running
        // below lossless. Position is checked for type 0 alone, as translate refuses blocks of the
        // other types.
        if (running + count > hostPartition.length ||
            (extent.type == 0 &&
             (extent.position >= hostPartition.length || count > hostPartition.length - extent.position))) {
            throw ToolError("UDF metadata file extent outside its partition");
        }
        // Unrecorded extents are kept too, so the file blocks after them keep their numbers. The
        // running start leaves the list sorted, as the search in translate requires.
        extents.push_back({static_cast<std::uint32_t>(running), extent.position, count, extent.type == 0});
        running += count;
        return true;
    });
    if (extents.empty()) throw ToolError("UDF metadata file has no extents");
    // Assigned last, so a failure in the main file leaves the map untouched for the mirror.
    map.metadata = std::move(extents);
}

void UdfReader::readFileSet(const std::vector<std::uint8_t>& lvd) {
    const std::uint32_t block = core::loadLe32(lvd.data() + 252);
    const std::uint16_t reference = core::loadLe16(lvd.data() + 256);
    // Needs the maps complete, since the file set may lie in a metadata partition.
    const std::vector<std::uint8_t> fsd = readMetadataBlock(translate(reference, block));
    if (checkUdfTag(fsd, block, "file set descriptor") != kTagFileSet)
        throw ToolError("UDF file set descriptor has the wrong tag");
    rootBlock_ = core::loadLe32(fsd.data() + 404);
    rootReference_ = core::loadLe16(fsd.data() + 408);
    // Reads the root entry during the mount, so a volume with an unusable root is refused here and
    // not at the first listing.
    if (fileEntry(rootReference_, rootBlock_).fileType != kFileTypeDirectory) {
        throw ToolError("UDF root directory ICB is not a directory");
    }
}

const UdfPartition& UdfReader::partition(std::uint16_t number) const {
    const auto it = partitions_.find(number);
    if (it == partitions_.end() || !it->second.present) {
        throw ToolError("UDF partition map names a partition without a descriptor");
    }
    return it->second;
}

// Returns an index into maps_, not a partition number. Metadata maps are skipped, so translating
// through the result cannot recurse again.
std::uint16_t UdfReader::hostMap(std::uint16_t partitionNumber, const char* missing) const {
    for (std::size_t i = 0; i < maps_.size(); ++i) {
        if (maps_[i].kind != MapKind::metadata && maps_[i].partition == partitionNumber) {
            return static_cast<std::uint16_t>(i);
        }
    }
    throw ToolError(missing);
}

UdfAddress UdfReader::translate(std::uint16_t partitionReference, std::uint32_t block) const {
    if (partitionReference >= maps_.size()) throw ToolError("UDF partition reference outside the partition map table");
    const MapEntry& map = maps_[partitionReference];
    if (map.kind == MapKind::metadata) {
        // Finds the first extent starting after the block, so the one before it is the candidate.
        // With extents of 4 and 8 blocks at host blocks 100 and 500, file block 6 falls in the
        // second, which starts at 4, and maps to 502.
        auto it = std::upper_bound(map.metadata.begin(), map.metadata.end(), block,
                                   [](std::uint32_t b, const MetadataExtent& e) { return b < e.firstFileBlock; });
        // Testing for begin first protects std::prev and also covers an empty list.
        if (it == map.metadata.begin() || block - std::prev(it)->firstFileBlock >= std::prev(it)->blockCount) {
            throw ToolError("UDF metadata partition block is outside the metadata file");
        }
        const MetadataExtent& extent = *std::prev(it);
        if (!extent.recorded) throw ToolError("UDF metadata partition block is not recorded");
        const std::uint16_t host = hostMap(map.partition, "UDF metadata partition has no host partition map");
        return translate(host, extent.hostBlock + (block - extent.firstFileBlock));
    }
    const UdfPartition& p = partition(map.partition);
    if (block >= p.length) throw ToolError("UDF block outside its partition");
    // The partition-relative block is kept beside the physical one because isFree indexes the
    // bitmap with it, even when sparing moves the data.
    UdfAddress address{map.partition, block, std::uint64_t{p.start} + block};
    if (map.kind == MapKind::sparable) {
        // With 32-block packets, block 70 is offset 6 in the packet at 64; if that packet is
        // spared to 9000, the physical block is 9006.
        const std::uint32_t offset = block % map.packetLength;
        const auto spared = map.sparing.find(block - offset);
        if (spared != map.sparing.end()) address.physical = std::uint64_t{spared->second} + offset;
    }
    return address;
}

std::vector<std::uint8_t> UdfReader::readBlock(std::uint64_t physical) {
    if (physical >= blockCount_) throw ToolError("UDF block outside volume");
    return volume_.read(physical * blockSize_, blockSize_);
}

std::vector<std::uint8_t> UdfReader::readMetadataBlock(const UdfAddress& address) {
    if (isFree(address)) throw ToolError("UDF metadata references an unallocated block");
    return readBlock(address.physical);
}

// Anything unknown counts as in use: a volume not closed cleanly, a partition without a bitmap, or
// a block past the bitmap's end. A set bit means free, and block 13 is bit 5 of byte 1.
bool UdfReader::isFree(const UdfAddress& address) {
    if (!closed_) return false;
    const std::vector<std::uint8_t>* bitmap = spaceBitmap(address.partition);
    return bitmap != nullptr && address.block / 8 < bitmap->size() &&
           ((*bitmap)[address.block / 8] >> (address.block % 8) & 1) != 0;
}

fs::ImageFile UdfReader::rootEntry() {
    fs::ImageFile root;
    root.directory = true;
    // The reference is widened before the shift and fills the upper half, so reference 1 and block
    // 2 give 0x100000002 and equal block numbers under different maps stay distinct.
    root.identity = std::uint64_t{rootReference_} << 32 | rootBlock_;
    return root;
}

std::string UdfReader::pathNotFound(const std::string&, const std::string& prefix) {
    return "UDF path not found; use the spelling returned by browse: " + prefix;
}

std::string UdfReader::filesystemName() { return name_; }

std::string UdfReader::browseNote() {
    std::string note =
        "UDF named streams and extended attributes are not listed; bridge discs are read through their UDF structures.";
    // Tells the user about the case in which isFree reports no block as free.
    if (!closed_)
        note += " The volume was not closed cleanly, so its space bitmap is not consulted when reading files.";
    return note;
}

}  // namespace ovl::fs::udf
