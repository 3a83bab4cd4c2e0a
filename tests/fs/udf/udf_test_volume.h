// A small UDF volume written byte by byte for the cases no tool writes on this machine (metadata
// partitions, sparing tables, damaged main sequences, files in a mkudffs-style volume): the
// recognition sequence, two anchors, main and reserve descriptor sequences, a closed integrity
// descriptor, one partition with its space bitmap, a file set and a tree of files. Its output
// was checked once against udfinfo (see udf_synthetic_test.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/crc16.h"

namespace ovl::test {

// Builds a complete UDF image in memory from a tree of named entries, so that a test can set the
// options, call build() and then damage chosen blocks. Two cursors hand out partition blocks, and
// the tree writer records where each entry went before it writes the directory that points at it.
// Descriptors that depend on the finished allocation, such as the bitmap and the free count, come
// after the tree. Structures store partition-relative block numbers, and the address helpers turn
// these into image positions, which is where sparing and the metadata partition take effect.
struct UdfTestEntry {
    std::string name;  // UTF-8; written 8-bit when every code point fits, else 16-bit
    std::vector<std::uint8_t> data;
    bool directory = false;
    // The bytes follow the 176-byte header of the file entry, so they must fit in blockSize - 176,
    // which is 1872 bytes with 2048-byte blocks. Directories ignore the flag.
    bool embedded = false;      // data inside the file entry
    std::uint8_t fileType = 5;  // for files
    std::vector<UdfTestEntry> children;
    // Filled by build(): the file entry's (partition reference, logical block) and the data's
    // first logical block in the data partition.
    std::uint16_t reference = 0;
    std::uint32_t entryBlock = 0;
    // Keeps its earlier value, 0 by default, for embedded and empty files, since neither gets a
    // data block.
    std::uint32_t dataBlock = 0;
};

class UdfTestVolume {
public:
    std::uint32_t blockSize = 2048;
    // partitionLength() subtracts from this in unsigned arithmetic, so it must exceed
    // partitionStart + 257 by enough to hold the tree. A metadata partition needs 80 partition
    // blocks before any file data.
    std::uint32_t blocks = 1024;
    bool metadataPartition = false;  // file system structures in a metadata partition (UDF 2.50)
    bool sparable = false;           // a sparable map with two sparing tables
    bool closed = true;
    std::uint16_t revision = 0x0201;
    std::vector<UdfTestEntry> root;
    // Blocks that a sparable volume moves: packet 0 of the partition is written at kSpareBlock.
    static constexpr std::uint32_t kPacket = 32;
    // Blocks 200 to 231 lie before the default partitionStart, so partition writes reach them only
    // through physical().
    static constexpr std::uint32_t kSpareBlock = 200;

    // Where the descriptors go (physical blocks); a test may move them before build().
    std::uint32_t mainSequence = 96;
    // Each sequence writes six blocks but the anchors declare sixteen, so the defaults 96 and 112
    // sit exactly one extent apart.
    std::uint32_t reserveSequence = 112;
    std::uint32_t integrity = 128;
    std::uint32_t partitionStart = 272;
    static constexpr std::uint32_t kSparingTables[2] = {140, 150};
    static constexpr std::uint32_t kMetadataFile = 2;  // host blocks of the metadata file and its mirror
    static constexpr std::uint32_t kMetadataMirror = 3;
    static constexpr std::uint32_t kMetadataHost = 16;  // host block of the metadata file's data
    // The file set, the file entries and the directory contents must all fit in these 64 blocks.
    // They occupy host blocks 16 to 79, and file data starts at 80.
    static constexpr std::uint32_t kMetadataBlocks = 64;
    // With 1024 blocks and a start at 272 this gives 495, so the last partition block is 766, well
    // clear of the anchor in block 1023.
    std::uint32_t partitionLength() const { return blocks - 257 - partitionStart; }

    // build() returns a copy of this vector, so later edits through block() or retag() show up
    // here and not in the returned bytes.
    std::vector<std::uint8_t> image;

    // Resets the image, the cursors and the used map first, so a second call starts over. Later
    // steps read what earlier ones leave: the logical volume descriptor needs fileSet_ from
    // writeFileSet(), and the bitmap and free count need every allocation to be done.
    std::vector<std::uint8_t> build() {
        image.assign(std::uint64_t{blocks} * blockSize, 0);
        // Blocks 0 and 1 are kept for the bitmap. With a metadata partition, metadata blocks are
        // numbered from 0 in their own address space and data starts at 16 + 64 = 80; without one,
        // both kinds come from nextData_.
        nextData_ = metadataPartition ? kMetadataHost + kMetadataBlocks : 2;
        nextMeta_ = metadataPartition ? 0 : nextData_;
        used_.assign(partitionLength(), false);
        for (std::uint32_t b = 0; b < 2; ++b) used_[b] = true;  // the space bitmap
        const char* ids[] = {"BEA01", revision >= 0x0200 ? "NSR03" : "NSR02", "TEA01"};
        for (int i = 0; i < 3; ++i) {
            std::uint8_t* d = image.data() + 32768 + 2048 * i;
            d[0] = 0;
            std::memcpy(d + 1, ids[i], 5);
            d[6] = 1;
        }
        if (metadataPartition) used_[kMetadataFile] = used_[kMetadataMirror] = true;
        // Taken before any other block, so the file set is metadata block 0, or partition block 2
        // without a metadata partition, and the root's file entry is the block after it.
        const std::uint32_t fsd = allocateMeta();
        UdfTestEntry top;
        top.directory = true;
        top.children = root;
        top.entryBlock = allocateMeta();
        // The root directory is its own parent, so its own block is passed as the parent's.
        writeTree(top, top.entryBlock);
        // The tree was written from a copy; copying it back gives the test the block numbers
        // filled in for each entry.
        root = top.children;
        if (metadataPartition) {
            // The whole range counts as used, even blocks that no structure took, because the
            // metadata file owns it as one extent.
            for (std::uint32_t b = 0; b < kMetadataBlocks; ++b) used_[kMetadataHost + b] = true;
            writeMetadataFile(kMetadataFile, 250);
            writeMetadataFile(kMetadataMirror, 251);
        }
        writeFileSet(fsd, top);
        writeBitmap();
        if (sparable) writeSparing();
        writeSequence(mainSequence);
        writeSequence(reserveSequence);
        writeIntegrity();
        for (std::uint32_t at : {256u, blocks - 1}) writeAnchor(at);
        return image;
    }

    std::uint8_t* block(std::uint64_t physical) { return image.data() + physical * blockSize; }
    // Physical block of a logical block in the data partition (sparing applied).
    std::uint64_t physical(std::uint32_t logical) const {
        // Only packet 0 moves: logical block 5 becomes 205, while block 40 stays at 272 + 40 =
        // 312.
        if (sparable && logical < kPacket) return kSpareBlock + logical;
        return partitionStart + logical;
    }
    // Physical block of a file-system block (metadata partition when there is one).
    std::uint64_t metaPhysical(std::uint32_t logical) const {
        // The metadata offset is added before sparing is applied, so metadata block 0 is host
        // block 16, which is image block 288, or 216 on a sparable volume.
        return physical(metadataPartition ? kMetadataHost + logical : logical);
    }
    // Rewrites the tag of the descriptor at `physical` after a test changed its body.
    void retag(std::uint64_t physicalBlock, std::uint32_t location, std::uint16_t crcLength) {
        // The identifier is taken from the old tag, so that field must still be intact. The
        // location is the number stored in the tag: the physical block for volume descriptors, but
        // the partition-relative block for file-system structures.
        seal(block(physicalBlock), core::loadLe16(block(physicalBlock)), location, crcLength);
    }

    // Fills the 16-byte tag in front of a descriptor. The body must be final by then, because
    // changing any of the crcLength bytes from offset 16 on makes the CRC stale.
    static void seal(std::uint8_t* d, std::uint16_t id, std::uint32_t location, std::uint16_t crcLength) {
        core::storeLe16(d, id);
        core::storeLe16(d + 2, 3);
        core::storeLe16(d + 6, 1);
        core::storeLe16(d + 8, core::crc16Ccitt(0, d + 16, crcLength));
        core::storeLe16(d + 10, crcLength);
        core::storeLe32(d + 12, location);
        // The checksum comes last because it sums the other fifteen tag bytes, CRC and location
        // included. Byte 4 is its own place and is left out; the sum is kept modulo 256.
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i) sum += i == 4 ? 0 : d[i];
        d[4] = static_cast<std::uint8_t>(sum);
    }

private:
    // References are indexes into the partition map table of writeSequence(), where the data
    // partition's map comes first and the metadata map second.
    std::uint16_t dataReference() const { return 0; }
    std::uint16_t metaReference() const { return metadataPartition ? 1 : 0; }

    // Hands out consecutive blocks and never takes one back. The total must stay within
    // partitionLength(), because used_ has one element per partition block.
    std::uint32_t allocateData(std::uint32_t count) {
        const std::uint32_t first = nextData_;
        nextData_ += count;
        for (std::uint32_t b = first; b < nextData_; ++b) used_[b] = true;
        return first;
    }
    std::uint32_t allocateMeta() {
        if (!metadataPartition) return allocateData(1);
        // Not marked in used_, because this number is relative to the metadata partition; build()
        // marks the whole host range instead.
        return nextMeta_++;
    }

    // Decodes well-formed UTF-8, then writes a leading 8 or 16 followed by single bytes or
    // big-endian 16-bit units. One character above 0xFF switches the whole name to 16-bit. An
    // empty name still yields the single byte 8.
    static std::vector<std::uint8_t> identifier(const std::string& name) {
        std::u32string codes;
        for (std::size_t i = 0; i < name.size();) {
            const auto c = static_cast<unsigned char>(name[i]);
            // The lead byte tells how many continuation bytes follow, and 0x3F >> extra keeps its
            // payload bits. For the bytes C3 A9, extra is 1, the lead leaves 3, and 3 << 6 | 0x29
            // gives 0xE9.
            const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            char32_t code = extra == 0 ? c : c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k) code = code << 6 | (name[i + k] & 0x3F);
            codes.push_back(code);
            i += 1 + extra;
        }
        bool narrow = true;
        for (char32_t c : codes) narrow = narrow && c < 0x100;
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(narrow ? 8 : 16)};
        for (char32_t c : codes) {
            if (narrow) {
                out.push_back(static_cast<std::uint8_t>(c));
            } else if (c >= 0x10000) {
                // Such a code point becomes a surrogate pair: 0x1F600 leaves v = 0xF600, which
                // gives the units 0xD83D and 0xDE00.
                const char32_t v = c - 0x10000;
                for (char32_t unit : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) {
                    out.push_back(static_cast<std::uint8_t>(unit >> 8));
                    out.push_back(static_cast<std::uint8_t>(unit));
                }
            } else {
                out.push_back(static_cast<std::uint8_t>(c >> 8));
                out.push_back(static_cast<std::uint8_t>(c));
            }
        }
        return out;
    }

    static void timestamp(std::uint8_t* t) {
        core::storeLe16(t, 0x1000);  // type 1, zone 0
        core::storeLe16(t + 2, 2020);
        t[4] = 6;
        t[5] = 15;
        t[6] = 12;
    }

    // Writes a file entry at (metaReference, its block) for the given descriptors.
    void writeFileEntry(std::uint32_t logical, std::uint8_t fileType, std::uint64_t length, std::uint8_t adType,
                        const std::vector<std::uint8_t>& descriptors) {
        std::uint8_t* d = block(metaPhysical(logical));
        core::storeLe16(d + 20, 4);
        core::storeLe16(d + 24, 1);
        d[27] = fileType;
        // The low three bits say what follows the header: 0 for short descriptors, 1 for long
        // ones, 3 for the file's data itself.
        core::storeLe16(d + 34, adType);
        core::storeLe64(d + 56, length);
        core::storeLe64(d + 64, (length + blockSize - 1) / blockSize);
        timestamp(d + 72);
        timestamp(d + 84);
        timestamp(d + 96);
        core::storeLe32(d + 172, static_cast<std::uint32_t>(descriptors.size()));
        std::copy(descriptors.begin(), descriptors.end(), d + 176);
        // The CRC covers everything after the tag, so a file with one 16-byte descriptor gives 176
        // + 16 - 16 = 176.
        seal(d, 261, logical, static_cast<std::uint16_t>(176 + descriptors.size() - 16));
    }

    // The top two bits of the length field hold the extent type, so a length below 2^30 marks the
    // extent as recorded and allocated.
    static std::vector<std::uint8_t> longDescriptor(std::uint32_t length, std::uint32_t position, std::uint16_t ref) {
        std::vector<std::uint8_t> ad(16, 0);
        core::storeLe32(ad.data(), length);
        core::storeLe32(ad.data() + 4, position);
        core::storeLe16(ad.data() + 8, ref);
        return ad;
    }

    // The entry is allocated before the data, so without a metadata partition the data directly
    // follows its entry. An empty file that is not embedded gets an entry with no descriptors.
    void writeData(UdfTestEntry& entry) {
        entry.reference = metaReference();
        entry.entryBlock = allocateMeta();
        const auto length = static_cast<std::uint32_t>(entry.data.size());
        if (entry.embedded) {
            writeFileEntry(entry.entryBlock, entry.fileType, length, 3, entry.data);
            return;
        }
        std::vector<std::uint8_t> ads;
        if (length != 0) {
            entry.dataBlock = allocateData((length + blockSize - 1) / blockSize);
            // Each block is mapped separately because sparing can split a contiguous extent:
            // logical blocks 31 and 32 are image blocks 231 and 304. The last copy may be short:
            // 5000 bytes go out as 2048, 2048 and 904.
            for (std::uint32_t done = 0; done < length; done += blockSize) {
                std::memcpy(block(physical(entry.dataBlock + done / blockSize)), entry.data.data() + done,
                            std::min(blockSize, length - done));
            }
            ads = longDescriptor(length, entry.dataBlock, dataReference());
        }
        writeFileEntry(entry.entryBlock, entry.fileType, length, 1, ads);
    }

    // Returns the record with an empty tag; writeTree() seals it once its place in the directory
    // is known.
    static std::vector<std::uint8_t> fileIdentifier(std::uint8_t characteristics, const std::vector<std::uint8_t>& name,
                                                    std::uint32_t icbBlock, std::uint16_t icbReference) {
        // Records are zero-padded to a multiple of 4, so a 9-byte identifier takes 38 + 9 = 47
        // bytes, rounded up to 48.
        std::vector<std::uint8_t> fid((38 + name.size() + 3) & ~std::size_t{3}, 0);
        core::storeLe16(fid.data() + 16, 1);
        fid[18] = characteristics;
        // The length field is one byte, so an identifier may have at most 255 bytes with its
        // leading byte: 254 narrow characters or 127 16-bit units.
        fid[19] = static_cast<std::uint8_t>(name.size());
        core::storeLe32(fid.data() + 20, 2048);
        core::storeLe32(fid.data() + 24, icbBlock);
        core::storeLe16(fid.data() + 28, icbReference);
        std::copy(name.begin(), name.end(), fid.begin() + 38);
        return fid;
    }

    // Works depth first, since this directory's records need the block numbers of its children.
    // The caller must have set directory.entryBlock already, because subdirectories name it as
    // their parent.
    void writeTree(UdfTestEntry& directory, std::uint32_t parentBlock) {
        directory.reference = metaReference();
        for (UdfTestEntry& child : directory.children) {
            if (child.directory) {
                child.entryBlock = allocateMeta();
                writeTree(child, directory.entryBlock);
            } else {
                writeData(child);
            }
        }
        // 10 combines the parent bit (8) with the directory bit (2), and this record has no name.
        // Even an empty directory has it, so size is at least 40 and count at least 1.
        std::vector<std::vector<std::uint8_t>> fids{fileIdentifier(10, {}, parentBlock, metaReference())};
        for (const UdfTestEntry& child : directory.children) {
            fids.push_back(
                fileIdentifier(child.directory ? 2 : 0, identifier(child.name), child.entryBlock, child.reference));
        }
        std::uint32_t size = 0;
        for (const auto& f : fids) size += static_cast<std::uint32_t>(f.size());
        const std::uint32_t count = (size + blockSize - 1) / blockSize;
        std::vector<std::uint32_t> dataBlocks;
        for (std::uint32_t i = 0; i < count; ++i) dataBlocks.push_back(allocateMeta());
        std::vector<std::uint8_t> bytes;
        for (auto& f : fids) {
            // The tag names the block where the record begins, and a record may straddle two. With
            // 2048-byte blocks, one starting at byte 2040 uses dataBlocks[0] and one at 2048 uses
            // dataBlocks[1].
            const std::uint32_t location = dataBlocks[bytes.size() / blockSize];
            seal(f.data(), 257, location, static_cast<std::uint16_t>(f.size() - 16));
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        std::vector<std::uint8_t> ads;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::memcpy(block(metaPhysical(dataBlocks[i])), bytes.data() + i * blockSize,
                        std::min<std::size_t>(blockSize, bytes.size() - i * blockSize));
            const auto piece =
                static_cast<std::uint32_t>(std::min<std::size_t>(blockSize, bytes.size() - i * blockSize));
            // Each block gets its own 16-byte descriptor, so with 2048-byte blocks a directory can
            // span at most (2048 - 176) / 16 = 117 blocks.
            const auto ad = longDescriptor(piece, dataBlocks[i], metaReference());
            ads.insert(ads.end(), ad.begin(), ad.end());
        }
        writeFileEntry(directory.entryBlock, 4, size, 1, ads);
    }

    // The main file and the mirror describe the same host blocks, so only the file entry is
    // duplicated. It is placed with physical() because it lives in the data partition: a reader
    // needs it before it can find any metadata block.
    void writeMetadataFile(std::uint32_t logical, std::uint8_t fileType) {
        std::uint8_t* d = block(physical(logical));
        core::storeLe16(d + 20, 4);
        d[27] = fileType;
        core::storeLe16(d + 34, 0);
        core::storeLe64(d + 56, std::uint64_t{kMetadataBlocks} * blockSize);
        // A single short descriptor takes 8 bytes, length and position; it has no partition
        // reference because it means the partition that holds the entry.
        core::storeLe32(d + 172, 8);
        core::storeLe32(d + 176, kMetadataBlocks * blockSize);
        core::storeLe32(d + 180, kMetadataHost);
        seal(d, 261, logical, 176 + 8 - 16);
    }

    void writeFileSet(std::uint32_t logical, const UdfTestEntry& top) {
        std::uint8_t* d = block(metaPhysical(logical));
        timestamp(d + 16);
        core::storeLe16(d + 28, 3);
        core::storeLe16(d + 30, 3);
        core::storeLe32(d + 400, blockSize);
        core::storeLe32(d + 404, top.entryBlock);
        core::storeLe16(d + 408, metaReference());
        std::memcpy(d + 417, "*OSTA UDF Compliant", 19);
        core::storeLe16(d + 440, revision);
        seal(d, 256, logical, 512 - 16);
        // writeSequence() puts this number into both logical volume descriptors, so it has to be
        // set before they are written.
        fileSet_ = logical;
    }

    void writeBitmap() {
        const std::uint32_t length = partitionLength();
        std::uint8_t* d = block(physical(0));
        core::storeLe32(d + 16, length);
        core::storeLe32(d + 20, (length + 7) / 8);
        for (std::uint32_t b = 0; b < length; ++b) {
            // A set bit means free, lowest bit first: free block 10 sets bit 2 of d[25].
            if (!used_[b]) d[24 + b / 8] = static_cast<std::uint8_t>(d[24 + b / 8] | 1u << (b % 8));
        }
        seal(d, 264, 0, static_cast<std::uint16_t>(std::min<std::uint32_t>(24 + (length + 7) / 8, blockSize) - 16));
    }

    void writeSparing() {
        // Packet 0 was written at the spare location; its home blocks hold garbage.
        for (std::uint32_t b = 0; b < kPacket; ++b) std::memset(block(partitionStart + b), 0xEE, blockSize);
        for (std::uint32_t at : kSparingTables) {
            std::uint8_t* d = block(at);
            std::memcpy(d + 17, "*UDF Sparing Table", 18);
            core::storeLe16(d + 48, 2);
            core::storeLe32(d + 56, 0);
            // An entry pairs a packet's first block within the partition with an absolute image
            // block, so partition block 0 maps to 200, matching physical().
            core::storeLe32(d + 60, kSpareBlock);
            // This value in place of an original block marks a spare packet that is not in use.
            core::storeLe32(d + 64, 0xFFFFFFFF);
            core::storeLe32(d + 68, kSpareBlock + kPacket);
            seal(d, 0, at, 56 + 16 - 16);
        }
    }

    // Runs once for the main and once for the reserve sequence. The contents are equal, but the
    // tags differ because each stores its own block number.
    void writeSequence(std::uint32_t start) {
        std::uint8_t* pvd = block(start);
        core::storeLe32(pvd + 16, 1);
        core::storeLe16(pvd + 24, 1);
        core::storeLe16(pvd + 26, 1);
        core::storeLe16(pvd + 28, 2);
        core::storeLe16(pvd + 30, 3);
        core::storeLe32(pvd + 32, 1);
        core::storeLe32(pvd + 36, 1);
        timestamp(pvd + 376);
        seal(pvd, 1, start, 512 - 16);

        std::uint8_t* pd = block(start + 1);
        core::storeLe32(pd + 16, 2);
        core::storeLe16(pd + 20, 1);
        core::storeLe16(pd + 22, 0);
        std::memcpy(pd + 25, revision >= 0x0200 ? "+NSR03" : "+NSR02", 6);
        core::storeLe32(pd + 64, blockSize);  // the space bitmap at partition block 0
        core::storeLe32(pd + 68, 0);
        core::storeLe32(pd + 184, 4);
        core::storeLe32(pd + 188, partitionStart);
        core::storeLe32(pd + 192, partitionLength());
        seal(pd, 5, start + 1, 512 - 16);

        std::uint8_t* lvd = block(start + 2);
        core::storeLe32(lvd + 16, 3);
        core::storeLe32(lvd + 212, blockSize);
        std::memcpy(lvd + 217, "*OSTA UDF Compliant", 19);
        core::storeLe16(lvd + 240, revision);
        core::storeLe32(lvd + 248, blockSize);
        core::storeLe32(lvd + 252, fileSet_);
        core::storeLe16(lvd + 256, metaReference());
        // The plain map has 6 bytes and a sparable map replaces it, while a metadata map is
        // appended, which makes it reference 1 as metaReference() expects. The table therefore has
        // 6, 64, 70 or 128 bytes.
        std::vector<std::uint8_t> maps(6, 0);
        maps[0] = 1;
        maps[1] = 6;
        core::storeLe16(maps.data() + 2, 1);
        if (sparable) {
            maps.assign(64, 0);
            maps[0] = 2;
            maps[1] = 64;
            std::memcpy(maps.data() + 5, "*UDF Sparable Partition", 23);
            core::storeLe16(maps.data() + 36, 1);
            core::storeLe16(maps.data() + 40, kPacket);
            maps[42] = 2;
            // The size of one table as writeSparing() lays it out: 56 header bytes and two 8-byte
            // entries.
            core::storeLe32(maps.data() + 44, 56 + 16);
            core::storeLe32(maps.data() + 48, kSparingTables[0]);
            core::storeLe32(maps.data() + 52, kSparingTables[1]);
        }
        if (metadataPartition) {
            std::vector<std::uint8_t> meta(64, 0);
            meta[0] = 2;
            meta[1] = 64;
            std::memcpy(meta.data() + 5, "*UDF Metadata Partition", 23);
            core::storeLe16(meta.data() + 36, 1);
            core::storeLe32(meta.data() + 40, kMetadataFile);
            core::storeLe32(meta.data() + 44, kMetadataMirror);
            core::storeLe32(meta.data() + 48, 0xFFFFFFFF);
            core::storeLe32(meta.data() + 52, 32);
            core::storeLe16(meta.data() + 56, 1);
            maps.insert(maps.end(), meta.begin(), meta.end());
        }
        core::storeLe32(lvd + 264, static_cast<std::uint32_t>(maps.size()));
        core::storeLe32(lvd + 268, metadataPartition ? 2 : 1);
        core::storeLe32(lvd + 432, blockSize);
        core::storeLe32(lvd + 436, integrity);
        std::memcpy(lvd + 440, maps.data(), maps.size());
        // The CRC length grows with the map table: 430 bytes for the plain map, 552 for a sparable
        // and a metadata map together.
        seal(lvd, 6, start + 2, static_cast<std::uint16_t>(440 + maps.size() - 16));

        std::uint8_t* usd = block(start + 3);
        core::storeLe32(usd + 16, 4);
        seal(usd, 7, start + 3, 24 - 16);
        std::uint8_t* iuvd = block(start + 4);
        core::storeLe32(iuvd + 16, 5);
        std::memcpy(iuvd + 21, "*UDF LV Info", 12);
        seal(iuvd, 4, start + 4, 512 - 16);
        seal(block(start + 5), 8, start + 5, 512 - 16);
    }

    void writeIntegrity() {
        std::uint8_t* d = block(integrity);
        timestamp(d + 16);
        core::storeLe32(d + 28, closed ? 1 : 0);
        core::storeLe32(d + 72, 1);
        core::storeLe32(d + 76, 46);
        // Counts the same flags as the bitmap, so the two agree. With the defaults and an empty
        // root, blocks 0 to 4 are taken and 495 - 5 = 490 are free.
        std::uint32_t free = 0;
        for (bool u : used_) free += u ? 0 : 1;
        core::storeLe32(d + 80, free);
        core::storeLe32(d + 84, partitionLength());
        core::storeLe16(d + 88 + 40, revision);
        core::storeLe16(d + 88 + 42, revision);
        core::storeLe16(d + 88 + 44, revision);
        seal(d, 9, integrity, 88 + 46 - 16);
        seal(block(integrity + 1), 8, integrity + 1, 512 - 16);
    }

    void writeAnchor(std::uint32_t at) {
        std::uint8_t* d = block(at);
        core::storeLe32(d + 16, 16 * blockSize);
        core::storeLe32(d + 20, mainSequence);
        core::storeLe32(d + 24, 16 * blockSize);
        core::storeLe32(d + 28, reserveSequence);
        seal(d, 2, at, 512 - 16);
    }

    std::uint32_t nextData_ = 0;
    std::uint32_t nextMeta_ = 0;
    std::uint32_t fileSet_ = 0;
    // Indexed by partition block before sparing; true means allocated.
    std::vector<bool> used_;
};

}  // namespace ovl::test
