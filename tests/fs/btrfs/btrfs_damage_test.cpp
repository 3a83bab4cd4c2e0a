// The Btrfs reader's refusals and its handling of damage: edited superblocks, tree blocks whose
// copies fail, compressed extents that do not decode, and malformed items and frames.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"
#include "core/crc32c.h"
#include "fs/btrfs/btrfs_extent_decoder.h"
#include "fs/btrfs/btrfs_fixtures.h"
#include "fs/btrfs/btrfs_reader.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::btrfs {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// Feeds the Btrfs reader volumes and structures that it must refuse or survive. The volume tests
// copy a fixture, change or hide a few bytes, and compare the error text; an empty result means
// the reader opened. Superblock edits meant for a check that comes after the checksum are signed
// again first. The later tests need no volume: they build frames, leaves and chunk items in memory
// and hand them straight to the decoders and parsers. Superblock edits count their offsets from
// kSb, where the superblock starts.
constexpr std::size_t kSb = 65536;

// Recomputes the CRC-32C of the superblock after an edit (the fixtures use CRC-32C).
void resign(std::vector<std::uint8_t>& bytes) {
    // The sum covers bytes 32 to 4095 of the 4096-byte superblock, 4064 in all, because the first
    // 32 are reserved for the checksum itself. A CRC-32C fills just four of those. The vector must
    // reach at least kSb + 4096.
    core::storeLe32(bytes.data() + kSb, core::crc32c(bytes.data() + kSb + 32, 4096 - 32));
}

// Takes the bytes by value, so a caller can go on editing its own copy. Constructing the reader is
// enough to run the checks tested here; the result is the message of the refusal, or empty when
// the volume opens.
std::string openError(std::vector<std::uint8_t> bytes) {
    MemoryImageSource image(std::move(bytes));
    return errorOf([&] { BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"}); });
}

// Runs the recognition step without constructing a reader. It answers with a filesystem name or an
// empty string, so a refusal here carries no reason, unlike openError.
std::string probe(std::vector<std::uint8_t> bytes) {
    MemoryImageSource image(std::move(bytes));
    return probeBtrfs(fs::VolumeSource(image, 0, image.size(), kOutsideVolume));
}

// The first three edits leave the stored checksum stale. The magic and the checksum type are
// judged before the sum is compared, so they still get their own messages, while the flipped bit
// at byte 100 has to reach that comparison. The later edits call resign, or the checksum mismatch
// would hide them.
TEST(BtrfsDamage, SuperblockEditsAreRefusedInOrder) {
    OVL_BTRFS_FIXTURE_OR_SKIP(bytes, "mixed");
    const struct {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        const char* error;
    } cases[] = {
        {"magic", [](auto& b) { b[kSb + 64] = 'x'; }, "this volume is not Btrfs"},
        {"checksum", [](auto& b) { b[kSb + 100] ^= 1; }, "Btrfs superblock checksum mismatch"},
        {"type 4", [](auto& b) { b[kSb + 196] = 4; }, "unknown Btrfs checksum type"},
        {"own address",
         [](auto& b) {
             // Offset 48 is where the superblock records its own address. This copy lies at 65536,
             // so 0 contradicts its position.
             core::storeLe64(b.data() + kSb + 48, 0);
             resign(b);
         },
         "Btrfs superblock records the wrong address"},
        {"metadump flag",
         [](auto& b) {
             // The flags are a little-endian 64-bit field at offset 56, so byte 4 holds bits 32 to
             // 39 and 0x2 sets bit 33.
             b[kSb + 56 + 4] |= 0x2;
             resign(b);
         },
         "Btrfs metadata-only image (btrfs-image dump): file data was not captured"},
        {"btrfstune flag",
         [](auto& b) {
             // Same byte as the case before: 0x80 is bit 32 + 7 = 39 of the flags.
             b[kSb + 56 + 4] |= 0x80;
             resign(b);
         },
         "Btrfs volume is mid-way through an interrupted btrfstune conversion and is not readable"},
        {"node below sector",
         [](auto& b) {
             // Raises the sector size and leaves the node size at offset 148 alone, which makes
             // the node the smaller of the two.
             core::storeLe32(b.data() + kSb + 144, 8192);
             resign(b);
         },
         "unsupported Btrfs sector or node size"},
        {"root directory",
         [](auto& b) {
             core::storeLe64(b.data() + kSb + 128, 7);
             resign(b);
         },
         "Btrfs root directory object is not 6"},
        {"devices",
         [](auto& b) {
             core::storeLe64(b.data() + kSb + 136, 2);
             resign(b);
         },
         "multi-device Btrfs is not readable from one disk image"},
        {"total size",
         [](auto& b) {
             // The limit is the length of the image, so a recorded size 4096 bytes longer is
             // already refused.
             core::storeLe64(b.data() + kSb + 112, b.size() + 4096);
             resign(b);
         },
         "Btrfs total size exceeds the volume"},
        {"zoned",
         [](auto& b) {
             // The incompatible features start at offset 188, also little-endian: byte 1 with 0x10
             // is bit 8 + 4 = 12.
             b[kSb + 188 + 1] |= 0x10;
             resign(b);
         },
         "zoned Btrfs is not supported"},
        {"unknown feature",
         [](auto& b) {
             // Bit 24 of the same field. A feature bit the reader does not know must stop it,
             // because the layout on disk may differ in ways it cannot see.
             b[kSb + 188 + 3] |= 0x1;
             resign(b);
         },
         "Btrfs uses unknown incompatible features"},
        {"root level",
         [](auto& b) {
             b[kSb + 198] = 8;
             resign(b);
         },
         "Btrfs root level exceeds 7"},
        {"device size",
         [](auto& b) {
             // A device size of zero gets the same refusal as one that is too large.
             core::storeLe64(b.data() + kSb + 209, 0);
             resign(b);
         },
         "Btrfs device size exceeds the volume"},
        {"chunk array size",
         [](auto& b) {
             core::storeLe32(b.data() + kSb + 160, 2049);
             resign(b);
         },
         "Btrfs system chunk array exceeds 2048 bytes"},
        {"empty chunk array",
         [](auto& b) {
             core::storeLe32(b.data() + kSb + 160, 0);
             resign(b);
         },
         "Btrfs system chunk array is empty"},
        {"truncated chunk array",
         [](auto& b) {
             // One entry needs a 17-byte key, 48 bytes of chunk item and at least one 32-byte
             // stripe, 97 bytes together, so an array of 64 ends inside its first entry.
             core::storeLe32(b.data() + kSb + 160, 64);
             resign(b);
         },
         "truncated Btrfs system chunk array"},
        {"unmapped root tree",
         [](auto& b) {
             core::storeLe64(b.data() + kSb + 80, std::uint64_t{1} << 50);
             resign(b);
         },
         "Btrfs tree block address is not mapped by any chunk"},
        {"misaligned root tree",
         [](auto& b) {
             // The real address plus 512 is no multiple of the sector size, so alignment is what
             // fails here.
             core::storeLe64(b.data() + kSb + 80, core::loadLe64(b.data() + kSb + 80) + 512);
             resign(b);
         },
         "misaligned Btrfs tree block address"},
    };
    for (const auto& c : cases) {
        // Each case starts from the untouched fixture; edits that piled up would let an earlier
        // fault answer for a later one.
        std::vector<std::uint8_t> edited = bytes;
        c.edit(edited);
        EXPECT_EQ(openError(edited), c.error) << c.what;
    }
    // The superblock's own checks decide the probe; a bad checksum is not Btrfs.
    std::vector<std::uint8_t> flipped = bytes;
    // Not signed again, so the checksum no longer matches. The same edit gives a message through
    // openError above but just an empty answer from the probe.
    flipped[kSb + 100] ^= 1;
    EXPECT_EQ(probe(flipped), "");
    EXPECT_EQ(probe(bytes), "Btrfs");
    // The smallest volume that can hold the superblock is probed; one byte less is not.
    EXPECT_EQ(probe({bytes.begin(), bytes.begin() + 69632}), "Btrfs");
    // The superblock ends at 65536 + 4096 = 69632, so this image lacks its last byte. The image
    // one byte longer is recognised although nearly all of the volume is cut off: the probe does
    // not hold the recorded total size against the image.
    EXPECT_EQ(probe({bytes.begin(), bytes.begin() + 69631}), "");
    EXPECT_EQ(openError({bytes.begin(), bytes.begin() + 69631}), "volume is too small for a Btrfs superblock");
}

// Recognition and opening are separate answers: the probe still names a volume whose checksums the
// reader does not support, and opening it then gives the user the reason.
TEST(BtrfsDamage, Blake2AndMultiDeviceVolumesAreRecognisedThenRefused) {
    OVL_BTRFS_FIXTURE_OR_SKIP(blake2, "blake2");
    EXPECT_EQ(probe(blake2), "Btrfs");
    EXPECT_EQ(openError(blake2), "Btrfs BLAKE2 checksums are not supported");
    // Each device's superblock counts the bytes of both: the device count is what tells.
    OVL_BTRFS_FIXTURE_OR_SKIP(multi, "multi");
    EXPECT_EQ(openError(multi), "multi-device Btrfs is not readable from one disk image");
}

// The device offsets of the root tree block's copies (metadata is DUP on this volume).
std::vector<std::uint64_t> rootTreeCopies(std::vector<std::uint8_t> bytes) {
    MemoryImageSource image(std::move(bytes));
    BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
    const std::uint64_t address = reader.superblock().rootTreeAddress;
    // The reference points into the reader's chunk map, so the offsets are copied into a vector
    // that outlives the reader.
    const BtrfsChunk& chunk = reader.chunkMap().map(address, reader.superblock().nodeSize, kChunkTreeKinds, "x");
    std::vector<std::uint64_t> copies;
    // A copy lies as far into its stripe as the address lies into the chunk. With a chunk at 32
    // MiB and stripes at 8 and 16 MiB, the address 32 MiB + 4096 gives 8 MiB + 4096 and 16 MiB +
    // 4096.
    for (const std::uint64_t stripe : chunk.stripeOffsets) copies.push_back(stripe + (address - chunk.logicalStart));
    return copies;
}

TEST(BtrfsDamage, TreeBlocksComeFromTheFirstCopyThatVerifies) {
    OVL_BTRFS_FIXTURE_OR_SKIP(bytes, "crc32c");
    const std::vector<std::uint64_t> copies = rootTreeCopies(bytes);
    // The code below indexes both copies, so a volume without DUP metadata has to stop here.
    ASSERT_EQ(copies.size(), 2u);
    std::vector<std::uint8_t> first = bytes;
    // Byte 200 lies behind the 32-byte checksum field, in the part the checksum covers. The stored
    // sum stays as it was and this copy stops verifying.
    first[copies[0] + 200] ^= 0xFF;
    EXPECT_EQ(openError(first), "");
    // Starts from the image whose first copy is already damaged, so neither copy verifies after
    // the next line.
    std::vector<std::uint8_t> both = first;
    both[copies[1] + 200] ^= 0xFF;
    EXPECT_EQ(openError(both), "Btrfs tree block checksum mismatch");
    // An unreadable first copy falls back the same way; with both unreadable the read's own
    // message is the last failure.
    {
        // Just bytes 3584 to 4095 of the first copy cannot be read. A partly unreadable copy must
        // be given up as a whole, not used for the bytes that did arrive.
        MemoryImageSource image(std::vector<std::uint8_t>(bytes), {{copies[0] + 4096 - 512, 512}});
        EXPECT_EQ(errorOf([&] { BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"}); }), "");
    }
    MemoryImageSource image(std::vector<std::uint8_t>(bytes), {{copies[0], 512}, {copies[1], 512}});
    EXPECT_EQ(errorOf([&] {
                  BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
              }),
              "filesystem metadata overlaps unreadable source bytes");
}

// The first segment of a layout that is served by a decoder.
fs::LayoutSegment firstDecoded(const fs::FileLayout& layout) {
    const auto found = std::find_if(layout.segments.begin(), layout.segments.end(),
                                    [](const fs::LayoutSegment& s) { return s.decoder != nullptr; });
    // Turns a fixture without compressed extents into a clear error, since the end iterator must
    // not be dereferenced.
    if (found == layout.segments.end()) throw ToolError("no compressed segment");
    return *found;
}

// Opens each volume twice: once intact, to learn where the compressed bytes lie in the image, and
// once with those bytes overwritten. The damaged volume still opens and still offers a decoder,
// because the compressed data is not decoded until a read asks for it.
TEST(BtrfsDamage, CompressedExtentsThatDoNotDecodeFailTheirRead) {
    OVL_BTRFS_FIXTURE_OR_SKIP(bytes, "mounted");
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"zstd text.txt", "Btrfs zstd extent is damaged"},
        {"zlib/zlib text.txt", "Btrfs zlib extent: "},
    };
    for (const auto& c : cases) {
        std::uint64_t at = 0;
        {
            MemoryImageSource image{std::vector<std::uint8_t>(bytes)};
            BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
            at = firstDecoded(reader.layout(reader.resolve(c.path))).imageOffset;
        }
        std::vector<std::uint8_t> damaged = bytes;
        // Sixteen bytes of 0xEE wipe out the start of either format: a zstd frame must begin with
        // its magic number, and the low four bits of a zlib stream's first byte must be 8.
        std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at), 16, 0xEE);
        MemoryImageSource image(std::move(damaged));
        BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
        const fs::LayoutSegment segment = firstDecoded(reader.layout(reader.resolve(c.path)));
        ASSERT_TRUE(segment.decoder) << c.path;
        // rfind with position 0 is a prefix test. The zlib message goes on with a detail after the
        // colon that the test leaves open.
        EXPECT_EQ(errorOf([&] { segment.decoder->decode(0, segment.length); }).rfind(c.error, 0), 0u)
            << c.path << ": " << errorOf([&] { segment.decoder->decode(0, segment.length); });
    }
}

// Unlike damaged bytes, unreadable ones are known from the image source before decoding, so the
// layout itself reports the loss and marks the segment missing.
TEST(BtrfsDamage, UnreadableCompressedSourceMakesTheSegmentMissing) {
    OVL_BTRFS_FIXTURE_OR_SKIP(bytes, "mounted");
    std::uint64_t at = 0;
    {
        MemoryImageSource image{std::vector<std::uint8_t>(bytes)};
        BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
        at = firstDecoded(reader.layout(reader.resolve("zstd text.txt"))).imageOffset;
    }
    MemoryImageSource image(std::move(bytes), {{at, 512}});
    BtrfsReader reader(image, {1, 0, image.size(), "Btrfs"});
    const fs::FileLayout layout = reader.layout(reader.resolve("zstd text.txt"));
    const auto missing = std::find_if(layout.segments.begin(), layout.segments.end(),
                                      [](const fs::LayoutSegment& s) { return s.missing; });
    ASSERT_NE(missing, layout.segments.end());
    EXPECT_EQ(missing->imageOffset, at);
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(layout.detail, "Btrfs compressed extent overlaps unreadable source bytes");
    // The gap is counted in file offsets and spans the whole segment, although just 512 source
    // bytes are unreadable.
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{missing->fileOffset, missing->length}}));
}

std::vector<std::uint8_t> zstdFrame(const std::vector<std::uint8_t>& data, int windowLog) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    // Without a content size the frame header has to state its window size, the value the window
    // limit is judged by.
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    // ZSTD_compressBound gives the worst-case size for this input; the vector is cut to the bytes
    // written afterwards.
    std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
    const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(context);
    out.resize(size);
    return out;
}

TEST(BtrfsDecoding, FramesAndStreamsOutsideTheFormatAreRefused) {
    // Longer than a 128 KiB window, so that the frame made with a larger window keeps it.
    std::vector<std::uint8_t> text(300000);
    // The eight-letter pattern moves up by one every 5000 bytes. The shift is at most 299999 /
    // 5000 = 59, and 'h' + 59 = 163 still fits in a byte.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("abcdefgh"[i % 8] + i / 5000);
    const std::vector<std::uint8_t> frame = zstdFrame(text, 17);
    EXPECT_EQ(decodeZstdExtent(frame, text.size()), text);
    // A shorter decoded size than the frame's content, a cut frame, a window past 128 KiB.
    EXPECT_EQ(errorOf([&] { decodeZstdExtent(frame, 1000); }),
              "Btrfs zstd extent decompresses to more than its recorded size");
    EXPECT_EQ(errorOf([&] {
                  decodeZstdExtent({frame.begin(), frame.begin() + frame.size() / 2}, text.size());
              }),
              "Btrfs zstd extent is truncated");
    // A window log of 17 means 128 KiB, while 20 asks for more than the format allows. The frame
    // is otherwise sound, yet the window refusal shares the message for damage.
    EXPECT_EQ(errorOf([&] { decodeZstdExtent(zstdFrame(text, 20), text.size()); }), "Btrfs zstd extent is damaged");
    // zlib: "hello" in a stored block; a longer decoded size is zero-filled, a bad header refused.
    const std::vector<std::uint8_t> hello = {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 'h',
                                             'e',  'l',  'l',  'o',  0x06, 0x2C, 0x02, 0x15};
    std::vector<std::uint8_t> expected = {'h', 'e', 'l', 'l', 'o'};
    expected.resize(4096, 0);
    EXPECT_EQ(decodeZlibExtent(hello, 4096), expected);
    // Read as a big-endian number, a zlib header must be a multiple of 31. 0x7801 is 30721 = 31 *
    // 991, so 0x7802 fails.
    EXPECT_EQ(errorOf([&] { decodeZlibExtent({0x78, 0x02, 0, 0, 0, 0}, 4096); }).rfind("Btrfs zlib extent: ", 0), 0u);
    // The frame itself is good, so the recorded size, one byte over the limit, is what gets
    // refused.
    EXPECT_EQ(errorOf([&] { decodeBtrfsExtent(kCompressionZstd, frame, kMaxDecodedExtent + 1); }),
              "Btrfs compressed extent exceeds the 128 KiB format limit");
    EXPECT_EQ(errorOf([&] { decodeBtrfsExtent(kCompressionLzo, frame, 4096); }),
              "Btrfs extent uses an unsupported compression type");
}

// A 4096-byte leaf with the given items: (key, data offset, data size).
std::vector<std::uint8_t> leaf(const std::vector<std::tuple<Key, std::uint32_t, std::uint32_t>>& items) {
    // The block starts zeroed, which leaves its level at 0, a leaf. Checksum and item data stay
    // zero too, so the result suits the item table check but would not verify as a block read from
    // a volume.
    std::vector<std::uint8_t> block(4096, 0);
    core::storeLe32(block.data() + 96, static_cast<std::uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::uint8_t* p = block.data() + kHeaderBytes + i * kLeafItemBytes;
        const auto& [key, offset, size] = items[i];
        core::storeLe64(p, key.objectId);
        p[8] = key.type;
        core::storeLe64(p + 9, key.offset);
        // Data offsets count from the end of the block header, not from the start of the block.
        core::storeLe32(p + 17, offset);
        core::storeLe32(p + 21, size);
    }
    return block;
}

TEST(BtrfsTreeBlock, ItemTablesAreChecked) {
    const std::uint32_t end = 4096 - kHeaderBytes;
    // Item data is packed from the block's end towards the table: the second item ends at end -
    // 200 + 40 = end - 160, exactly where the first begins. The keys share object 256 and ascend
    // by type.
    EXPECT_EQ(checkTreeBlockItems(leaf({{{256, 1, 0}, end - 160, 160}, {{256, 84, 1}, end - 200, 40}}), 4096).itemCount,
              2u);
    // The numbers behind the cases: end - 10 + 20 runs 10 bytes past the block; offset 10 falls
    // within the item table; end - 15 + 10 = end - 5 covers 5 bytes of the item before it.
    const struct {
        const char* what;
        std::vector<std::uint8_t> block;
        const char* error;
    } cases[] = {
        {"descending keys", leaf({{{257, 1, 0}, end - 10, 10}, {{256, 1, 0}, end - 20, 10}}),
         "Btrfs leaf keys are not ascending"},
        {"outside", leaf({{{256, 1, 0}, end - 10, 20}}), "Btrfs leaf item lies outside its block"},
        {"into the table", leaf({{{256, 1, 0}, 10, 10}}), "Btrfs leaf items overlap"},
        {"over the previous", leaf({{{256, 1, 0}, end - 10, 10}, {{256, 2, 0}, end - 15, 10}}),
         "Btrfs leaf items overlap"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { checkTreeBlockItems(c.block, 4096); }), c.error) << c.what;
    std::vector<std::uint8_t> deep = leaf({});
    // Byte 100 of the header is the level.
    deep[100] = 8;
    EXPECT_EQ(errorOf([&] { checkTreeBlockItems(deep, 4096); }), "Btrfs tree block level exceeds 7");
    std::vector<std::uint8_t> node = leaf({});
    // Level 1 turns the empty leaf into an internal node, which may not have zero items.
    node[100] = 1;
    EXPECT_EQ(errorOf([&] { checkTreeBlockItems(node, 4096); }), "Btrfs internal node item count is invalid");
}

TEST(BtrfsChunkMap, ChunksAreCheckedAndLookedUp) {
    // The device has id 1 and ends at 1 GiB; the device cases below break one or the other.
    const BtrfsDevice device{4096, 1, 1 << 30};
    // A chunk item is 48 fixed bytes plus 32 for each stripe, each of which starts with a device
    // id and a device offset.
    std::vector<std::uint8_t> item(48 + 64, 0);
    core::storeLe64(item.data(), 1 << 20);
    core::storeLe64(item.data() + 24, kChunkMetadata);
    core::storeLe16(item.data() + 44, 2);  // DUP: two copies on the one device
    core::storeLe64(item.data() + 48, 1);
    core::storeLe64(item.data() + 56, 8 << 20);
    core::storeLe64(item.data() + 80, 1);
    core::storeLe64(item.data() + 88, 16 << 20);
    // The key's offset is the chunk's logical start, so this chunk covers 32 to 33 MiB.
    const Key key{256, kChunkItem, 32 << 20};
    const BtrfsChunk dup = parseChunkItem(key, item.data(), item.size(), device);
    EXPECT_EQ(dup.stripeOffsets, (std::vector<std::uint64_t>{8 << 20, 16 << 20}));

    // Each case overwrites one 64-bit field. For "past the device" the second stripe starts 4096
    // bytes before the 1 GiB end, but the chunk needs 1 MiB there.
    const struct {
        const char* what;
        std::size_t offset;
        std::uint64_t value;
        const char* error;
    } cases[] = {
        {"raid0", 24, kChunkData | 0x8,
         "striped Btrfs profiles (RAID0, RAID10, RAID5, RAID6) span several devices and are not readable from one "
         "image"},
        {"no kind", 24, 0x10, "Btrfs chunk has no data, system or metadata type"},
        {"length", 0, 1000, "invalid Btrfs chunk geometry"},
        {"other device", 80, 2, "multi-device Btrfs is not readable from one disk image"},
        {"past the device", 88, (1 << 30) - 4096, "Btrfs chunk stripe lies outside the device"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> edited = item;
        core::storeLe64(edited.data() + c.offset, c.value);
        EXPECT_EQ(errorOf([&] { parseChunkItem(key, edited.data(), edited.size(), device); }), c.error) << c.what;
    }
    EXPECT_EQ(errorOf([&] {
                  parseChunkItem({256, 1, 0}, item.data(), item.size(), device);
              }),
              "Btrfs chunk array holds a non-chunk item");

    BtrfsChunkMap map;
    map.insert(dup);
    // The same chunk may arrive twice, as system chunks stand in both the superblock array and the
    // chunk tree. An identical repeat is accepted; one with the same start and other stripes is a
    // contradiction.
    map.insert(dup);
    BtrfsChunk moved = dup;
    moved.stripeOffsets[1] += 4096;
    EXPECT_EQ(errorOf([&] { map.insert(moved); }), "Btrfs chunk tree disagrees with the superblock chunk array");
    // The order is insert, settle, then look up: settle is where overlaps are found.
    map.settle();
    EXPECT_EQ(&map.map((32 << 20) + 4096, 4096, kChunkTreeKinds, "tree block"), &map.chunks()[0]);
    // The range starts 4096 bytes before the chunk's end and is 8192 long, so it must be refused
    // although its first half is mapped.
    EXPECT_EQ(errorOf([&] { map.map((33 << 20) - 4096, 8192, kChunkTreeKinds, "tree block"); }),
              "Btrfs tree block address is not mapped by any chunk");
    EXPECT_EQ(errorOf([&] { map.map(32 << 20, 4096, kChunkData, "file data"); }),
              "Btrfs file data lies in a chunk of the wrong kind");
    BtrfsChunk overlapping = dup;
    overlapping.logicalStart += 4096;
    // Insert accepts this chunk because its start, 32 MiB + 4096, is new; that it runs into the
    // first one shows up in settle.
    map.insert(overlapping);
    EXPECT_EQ(errorOf([&] { map.settle(); }), "Btrfs chunks overlap");
}

}  // namespace
}  // namespace ovl::fs::btrfs
