// Opening exFAT volumes: a blank volume made by mkfs.exfat, edited field by field into each
// refusal of the boot region, the root's system entries and the up-case table.
#include <gtest/gtest.h>

#include <functional>

#include "fs/exfat/exfat_checksums.h"
#include "fs/exfat/exfat_reader.h"
#include "fs/exfat/exfat_test_volume.h"
#include "fs/exfat/exfat_upcase.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::exfat {
namespace {

using test::errorOf;
using test::ExfatTestVolume;
using test::MemoryImageSource;

// The reader does its checks in the constructor, so building one is the whole test; an empty
// result means that the volume opened. The length is separate from the bytes so that a volume can
// be declared shorter than the image holding it.
std::string openError(const std::vector<std::uint8_t>& bytes, std::uint64_t length) {
    MemoryImageSource image(bytes);
    return errorOf([&] { ExfatReader reader(image, {1, 0, length, "exFAT"}); });
}

TEST(ExfatOpen, ABlankVolumeOpensWithItsGeometry) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    MemoryImageSource image(volume.bytes);
    EXPECT_EQ(probeExfat(fs::VolumeSource(image, 0, volume.bytes.size(), kOutsideVolume)), "exFAT");
    // One byte short of a 512-byte boot sector: the probe answers with an empty name and does not
    // throw.
    EXPECT_EQ(probeExfat(fs::VolumeSource(image, 0, 511, kOutsideVolume)), "");
    ExfatReader reader(image, {1, 0, volume.bytes.size(), "exFAT"});
    EXPECT_EQ(reader.filesystemName(), "exFAT");
    EXPECT_EQ(reader.geometry().clusterSize, 4096u);
    EXPECT_EQ(reader.geometry().clusterCount, volume.clusterCount);
    EXPECT_EQ(reader.geometry().heapOffset, volume.heapOffset);
    EXPECT_TRUE(reader.list(reader.resolve("/")).empty());  // the label and system entries are not files

    // FAT bytes are not a volume of this reader, and a FAT volume is not probed as exFAT.
    std::vector<std::uint8_t> other(volume.bytes);
    // The filesystem name is the 8 bytes after the 3-byte jump. Changing it alone is enough for
    // the probe to turn the volume down.
    std::copy_n("MSDOS5.0", 8, other.begin() + 3);
    MemoryImageSource fat(other);
    EXPECT_EQ(probeExfat(fs::VolumeSource(fat, 0, other.size(), kOutsideVolume)), "");
}

// Every case edits a fresh copy of the blank volume, so exactly one thing is wrong when it is
// opened and the message can be tied to that field.
TEST(ExfatOpen, EachBrokenBootFieldHasItsOwnRefusal) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    using Edit = std::function<void(ExfatTestVolume&)>;
    // Makes an edit that stores one little-endian 32-bit value. It copies both arguments because
    // the edit runs long after this call has returned.
    const auto u32 = [](std::uint64_t at, std::uint32_t value) {
        return [=](ExfatTestVolume& v) { core::storeLe32(&v.bytes[at], value); };
    };
    // Most edits are resealed, as otherwise the checksum mismatch could hide the field's own
    // refusal; the serial number and checksum word are left unsealed because that mismatch is what
    // they test. Shifts are powers of two: with 512-byte sectors, a cluster shift of 17 gives 512
    // << 17, or 64 MiB.
    const struct {
        const char* what;
        Edit edit;
        bool reseal;  // recompute the boot checksum after the edit
        const char* error;
    } cases[] = {
        {"jump", [](ExfatTestVolume& v) { v.bytes[1] = 0x3C; }, true, "invalid exFAT boot sector"},
        {"signature", [](ExfatTestVolume& v) { v.bytes[510] = 0; }, true, "invalid exFAT boot sector"},
        {"must-be-zero byte", [](ExfatTestVolume& v) { v.bytes[63] = 1; }, true, "invalid exFAT boot sector"},
        {"revision 1.01", [](ExfatTestVolume& v) { v.bytes[104] = 1; }, true, "invalid exFAT boot sector"},
        {"sector shift 13", [](ExfatTestVolume& v) { v.bytes[108] = 13; }, true, "invalid exFAT boot sector"},
        {"clusters of 64 MiB", [](ExfatTestVolume& v) { v.bytes[109] = 17; }, true, "invalid exFAT boot sector"},
        {"two FATs", [](ExfatTestVolume& v) { v.bytes[110] = 2; }, true,
         "two-FAT transactional exFAT volumes are not supported"},
        // bit 0 of VolumeFlags is outside the checksum: refused for itself
        {"second FAT active", [](ExfatTestVolume& v) { v.bytes[106] |= 1; }, false,
         "two-FAT transactional exFAT volumes are not supported"},
        {"serial number edited", [](ExfatTestVolume& v) { v.bytes[100] ^= 1; }, false, "exFAT boot checksum mismatch"},
        {"checksum sector word", [](ExfatTestVolume& v) { v.bytes[11 * 512 + 508] ^= 1; }, false,
         "exFAT boot checksum mismatch"},
        {"FAT offset 23", u32(80, 23), true, "invalid exFAT geometry"},
        {"FAT length 0", u32(84, 0), true, "invalid exFAT geometry"},
        {"heap inside the FAT", u32(88, 2049), true, "invalid exFAT geometry"},
        {"cluster count 0", u32(92, 0), true, "invalid exFAT geometry"},
        {"cluster count past the heap", u32(92, 10000), true, "invalid exFAT geometry"},
        {"cluster count 0xFFFFFFF6", u32(92, 0xFFFFFFF6), true, "invalid exFAT geometry"},
        {"volume longer than the image", [](ExfatTestVolume& v) { core::storeLe64(&v.bytes[72], 8193); }, true,
         "invalid exFAT geometry"},
        {"root cluster 1", u32(96, 1), true, "invalid exFAT cluster"},
    };
    for (const auto& c : cases) {
        ExfatTestVolume edited = volume;
        c.edit(edited);
        // Has to follow the edit, since the sum is taken over the bytes as they then stand.
        if (c.reseal) edited.sealBootRegion();
        EXPECT_EQ(openError(edited.bytes, edited.bytes.size()), c.error) << c.what;
    }
    // PercentInUse (byte 112) and VolumeFlags bits other than the active FAT are outside the sum.
    ExfatTestVolume busy = volume;
    busy.bytes[112] = 42;
    // Bit 1 of the flags, next to the active-FAT bit that is refused above. Neither edit is
    // resealed, so opening without an error shows that both bytes are left out of the sum.
    busy.bytes[106] |= 2;
    EXPECT_EQ(openError(busy.bytes, busy.bytes.size()), "");
    // A volume cut short: no boot sector, or no checksum sector.
    EXPECT_EQ(openError(volume.bytes, 511), "exFAT metadata outside volume");
    // The checksum sector is the twelfth, bytes 5,632 to 6,143, so this length lacks just its last
    // byte. The image still holds everything; the declared length is what counts.
    EXPECT_EQ(openError(volume.bytes, 12 * 512 - 1), "exFAT metadata outside volume");
}

TEST(ExfatOpen, TheRootsSystemEntriesAndChainsAreChecked) {
    OVL_EXFAT_VOLUME_OR_SKIP(volume);
    // The edits below go to root entries, the FAT and the bitmap, which the boot checksum does not
    // cover, so nothing needs resealing.
    const std::uint64_t rootEntries = volume.clusterOffset(volume.rootCluster);
    const std::uint64_t bitmapEntry = [&] {
        // Steps through the 32-byte entries to type 0x81. The scan has no end of its own and
        // relies on mkfs.exfat having written a bitmap entry.
        std::uint64_t at = rootEntries;
        while (volume.bytes[at] != 0x81) at += 32;
        return at;
    }();
    // The first free slot of the root directory.
    const std::uint64_t freeSlot = [&] {
        // Type 0 marks the end of the directory, so an entry written here directly follows those
        // in use and the reader will come to it.
        std::uint64_t at = rootEntries;
        while (volume.bytes[at] != 0) at += 32;
        return at;
    }();
    using Edit = std::function<void(ExfatTestVolume&)>;
    // Type 0x01 is 0x81 with the in-use bit cleared, so that bitmap no longer exists for the
    // reader. A bitmap needs one bit per cluster, rounded up to bytes: 1,001 clusters take 126
    // bytes, and 125 would be refused. The up-case limit of 128 KiB is 65,536 units of two bytes,
    // so two bytes more is the smallest even length above it.
    const struct {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"root cluster free in the bitmap", [](ExfatTestVolume& v) { v.setAllocated(v.rootCluster, false); },
         "unallocated cluster in exFAT stream"},
        {"root chain loops", [](ExfatTestVolume& v) { v.setFat(v.rootCluster, v.rootCluster); },
         "cyclic exFAT metadata chain"},
        {"root chain runs off the heap", [](ExfatTestVolume& v) { v.setFat(v.rootCluster, v.clusterCount + 2); },
         "invalid exFAT cluster"},
        {"bitmap of the second FAT", [&](ExfatTestVolume& v) { v.bytes[bitmapEntry + 1] = 1; },
         "invalid or duplicate exFAT allocation bitmap"},
        {"second bitmap", [&](ExfatTestVolume& v) { std::copy_n(&v.bytes[bitmapEntry], 32, &v.bytes[freeSlot]); },
         "invalid or duplicate exFAT allocation bitmap"},
        {"second up-case table",
         [&](ExfatTestVolume& v) { std::copy_n(&v.bytes[v.upcaseEntry], 32, &v.bytes[freeSlot]); },
         "duplicate exFAT up-case table"},
        {"bitmap shorter than the heap",
         [&](ExfatTestVolume& v) { core::storeLe64(&v.bytes[bitmapEntry + 24], (v.clusterCount + 7) / 8 - 1); },
         "missing or invalid exFAT system metadata"},
        {"no bitmap", [&](ExfatTestVolume& v) { v.bytes[bitmapEntry] = 0x01; },
         "missing or invalid exFAT system metadata"},
        {"odd up-case length", [](ExfatTestVolume& v) { v.bytes[v.upcaseEntry + 24] |= 1; },
         "missing or invalid exFAT system metadata"},
        {"up-case checksum", [](ExfatTestVolume& v) { v.bytes[v.upcaseEntry + 4] ^= 1; },
         "exFAT up-case table checksum mismatch"},
        {"up-case longer than its chain",
         [](ExfatTestVolume& v) { core::storeLe64(&v.bytes[v.upcaseEntry + 24], 4096 * 3); },
         "short exFAT metadata chain"},
        {"up-case past 128 KiB",
         [](ExfatTestVolume& v) { core::storeLe64(&v.bytes[v.upcaseEntry + 24], (128 << 10) + 2); },
         "exFAT metadata exceeds reader limit"},
        {"critical entry of an unknown type", [&](ExfatTestVolume& v) { v.bytes[freeSlot] = 0x84; },
         "unsupported critical exFAT root entry"},
        {"benign entry set past the directory",
         [&](ExfatTestVolume& v) {
             // The count asks for 201 entries, 6,432 bytes, which is more than the root's
             // 4,096-byte cluster can hold.
             v.bytes[freeSlot] = 0xA0;
             v.bytes[freeSlot + 1] = 200;
         },
         "truncated exFAT entry set"},
    };
    for (const auto& c : cases) {
        ExfatTestVolume edited = volume;
        c.edit(edited);
        EXPECT_EQ(openError(edited.bytes, edited.bytes.size()), c.error) << c.what;
    }
    // A benign primary that fits (a volume GUID entry) is skipped.
    ExfatTestVolume guid = volume;
    // The slot was all zeros, so the secondary count is 0 and the set is this one entry.
    guid.bytes[freeSlot] = 0xA0;
    EXPECT_EQ(openError(guid.bytes, guid.bytes.size()), "");
    EXPECT_EQ(guid.fsckComplaint(), "");
}

// Up-case tables in their compressed form: runs of identity mappings around 'a'..'z'.
std::vector<std::uint8_t> upcaseTable(std::initializer_list<std::uint16_t> values) {
    // Units are stored little-endian: 0x1234 becomes 0x34, 0x12.
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t v : values) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return bytes;
}

// Passes the table's true checksum, so the run checks are reached and any error comes from the
// content.
std::string expandError(const std::vector<std::uint8_t>& table, ExfatUpcase& out) {
    return errorOf([&] { expandExfatUpcase(table, exfatChecksum32(table, false), out); });
}

TEST(ExfatOpen, UpcaseTablesExpandOrFailByTheirRuns) {
    // The value 0xFFFF followed by a count means that many units map to themselves. Here 97 units,
    // 0 to 96, are covered, and the loop then maps 'a' to 'z', 97 to 122, to capitals. Each tail
    // therefore starts at index 123.
    std::vector<std::uint16_t> head{0xFFFF, 'a'};
    for (char16_t c = u'A'; c <= u'Z'; ++c) head.push_back(c);
    const auto with = [&](std::initializer_list<std::uint16_t> tail) {
        std::vector<std::uint16_t> all(head);
        all.insert(all.end(), tail);
        std::vector<std::uint8_t> bytes;
        for (const std::uint16_t v : all) {
            bytes.push_back(static_cast<std::uint8_t>(v));
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        return bytes;
    };
    // 65,536 - 122 - 1 = 65,413, exactly what is needed to go from index 123 to 65,535.
    const std::uint16_t rest = 65536 - 'z' - 1;  // 65,413 units after 'z'
    // The table has a mapping for each of 65,536 units, which is better kept on the heap than on
    // the test's stack.
    auto table = std::make_unique<ExfatUpcase>();
    EXPECT_EQ(expandError(with({0xFFFF, rest}), *table), "");
    EXPECT_EQ((*table)['q'], u'Q');
    // Falls in the closing identity run, so this table leaves é as it is.
    EXPECT_EQ((*table)[0xE9], 0xE9);
    EXPECT_EQ((*table)[0xFFFF], 0xFFFF);
    // At index 0xFFFF the value 0xFFFF is that unit's mapping, not a run.
    EXPECT_EQ(expandError(with({0xFFFF, rest - 1, 0xFFFF}), *table), "");
    EXPECT_EQ(expandError(with({0xFFFF, rest - 1, 0x1234}), *table), "");
    // With a run one shorter, index 0xFFFF is filled by the literal after it; a value other than
    // 0xFFFF shows that the literal was really stored.
    EXPECT_EQ((*table)[0xFFFF], 0x1234);

    // A table has to cover exactly 65,536 units, so one too few and one too many both fail. In the
    // last case a run of 65,535 units and a literal 0xFFFF at the final index fill the table
    // completely, which leaves the mapping of 'a' as its only fault.
    const struct {
        const char* what;
        std::vector<std::uint8_t> table;
        const char* error;
    } cases[] = {
        {"one unit short", with({0xFFFF, rest - 1}), "incomplete exFAT up-case table"},
        {"one unit over", with({0xFFFF, rest, 0x41}), "oversized exFAT up-case table"},
        {"run without a count", with({0xFFFF}), "truncated exFAT up-case run"},
        {"empty run", with({0xFFFF, 0}), "invalid exFAT up-case run"},
        {"run past the table", with({0xFFFF, rest + 1}), "invalid exFAT up-case run"},
        {"'a' maps to itself", upcaseTable({0xFFFF, 0xFFFF, 0xFFFF}), "invalid mandatory exFAT case mapping"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandError(c.table, *table), c.error) << c.what;
    const std::vector<std::uint8_t> sound = with({0xFFFF, rest});
    // The same table expanded without error above, so the checksum, off by one, is the only thing
    // left to refuse.
    EXPECT_EQ(errorOf([&] { expandExfatUpcase(sound, exfatChecksum32(sound, false) + 1, *table); }),
              "exFAT up-case table checksum mismatch");
}

}  // namespace
}  // namespace ovl::fs::exfat
