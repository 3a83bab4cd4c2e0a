/*
 * Tests the VHD reader by taking images made with qemu-img, changing bytes in memory, writing the
 * result to a temporary folder and opening it with Vhd. The patch helpers recompute the checksum
 * after a change, so a case reaches the check it is aimed at instead of stopping at the checksum.
 * One table-driven test expects an exact message for each damaged image, a second opens images
 * that sit on the accepted side of the same limits, and a third compares what is read with the raw
 * disk contents.
 */
#include "sources/vhd_container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sources/container_test_support.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

using test::Bytes;
using test::errorOf;
using test::fixVhdChecksum;
using test::storeBe32;
using test::storeBe64;

// The footer is the last 512 bytes, so the offset follows the current size and moves when a case
// resizes the buffer. The subtraction is unsigned, so b must hold at least 512 bytes.
std::size_t footerAt(const Bytes& b) { return b.size() - 512; }
constexpr std::size_t kHeader = 512;  // where qemu-img puts the dynamic header
// Reads the table offset from the image's own header, big-endian, so the entry cases need no fixed
// table position. A patch that changes this header field also changes what this returns.
std::size_t batAt(const Bytes& b) { return static_cast<std::size_t>(test::be64(b, kHeader + 16)); }

// Changes the trailing footer (and, for a dynamic disk, its leading copy) and fixes checksums.
void patchFooters(Bytes& b, const std::function<void(Bytes&, std::size_t)>& change, bool both) {
    // change gets the footer's start as its second argument and must add its field offsets to it,
    // because the same function may run again for the copy at offset 0.
    change(b, footerAt(b));
    fixVhdChecksum(b, footerAt(b), 512, 64);
    // On a fixed disk offset 0 holds disk data, so those callers pass false. On a dynamic disk a
    // change to one footer alone would end in the error about disagreeing footers.
    if (both) {
        change(b, 0);
        fixVhdChecksum(b, 0, 512, 64);
    }
}
// The dynamic header is 1024 bytes long with its checksum 36 bytes in. Recomputing it lets the
// reader get as far as the changed field.
void patchHeader(Bytes& b, const std::function<void(Bytes&)>& change) {
    change(b);
    fixVhdChecksum(b, kHeader, 1024, 36);
}

TEST(Vhd, RefusesEachStructuralFaultWithItsMessage) {
    OVL_FIXTURE_OR_SKIP(fixed, "vhd-fixed.vhd", "qemu-img");
    // The macro above declares fixtures_fixed along with fixed; the dynamic image is taken from
    // the same folder.
    const auto dynamic = fixtures_fixed.folder / "vhd-dynamic.vhd";
    const std::string overlap = "VHD metadata or payload ranges overlap";
    const std::string batBudget = "VHD BAT exceeds 16 MiB budget or omits logical blocks";
    struct Case {
        std::string name;
        bool isDynamic;
        std::function<void(Bytes&)> patch;
        std::string error;  // after "image container: "
    } cases[] = {
        {"file shorter than a footer", false, [](Bytes& b) { b.resize(100); }, "VHD footer missing"},
        {"footer cookie", false, [](Bytes& b) { b[footerAt(b)] = 'k'; }, "VHD footer signature missing"},
        {"footer checksum", false, [](Bytes& b) { b[footerAt(b) + 64] ^= 1; }, "VHD metadata checksum mismatch"},
        {"version", false,
         [](Bytes& b) {
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe32(x, f + 12, 0x00020000); }, false);
         },
         "unsupported VHD version"},
        {"feature flags", false,
         [](Bytes& b) {
             // Flag value 4 is the first above 3, which the next test shows to be accepted.
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe32(x, f + 8, 4); }, false);
         },
         "unsupported VHD feature flags"},
        {"size zero", false,
         [](Bytes& b) {
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe64(x, f + 48, 0); }, false);
         },
         "invalid VHD logical size"},
        {"size not whole sectors", false,
         [](Bytes& b) {
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe64(x, f + 48, test::be64(x, f + 48) + 1); }, false);
         },
         "invalid VHD logical size"},
        {"size above 2 TiB", false,
         [](Bytes& b) {
             // 2 TiB plus one sector is still a whole number of sectors, so only the upper limit
             // can refuse it.
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe64(x, f + 48, (2ull << 40) + 512); }, false);
         },
         "invalid VHD logical size"},
        {"fixed data offset", false,
         [](Bytes& b) {
             // A fixed disk has all ones in this eight-byte field, so clearing its first byte is
             // enough to break the layout.
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { x[f + 16] = 0; }, false);
         },
         "invalid fixed VHD layout"},
        {"fixed file one byte longer", false,
         [](Bytes& b) {
             // The file grows by one byte and the footer moves up with it, from size - 513 to size
             // - 512. The footer itself stays valid, but the data before it is now one byte longer
             // than the size it records. memmove is needed because the two ranges overlap by 511
             // bytes.
             b.resize(b.size() + 1);
             std::memmove(&b[b.size() - 512], &b[b.size() - 513], 512);
         },
         "invalid fixed VHD layout"},
        {"differencing disk", false,
         [](Bytes& b) {
             // Disk type 4 is a differencing disk; type 2 is fixed and type 3 dynamic.
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe32(x, f + 60, 4); }, false);
         },
         "only fixed and dynamic VHD supported; parent/differencing disks must be flattened first"},
        {"leading footer differs", true, [](Bytes& b) { b[100] ^= 1; }, "VHD leading and trailing footers disagree"},
        {"header offset below 512", true,
         [](Bytes& b) {
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe64(x, f + 16, 0); }, true);
         },
         "invalid VHD dynamic header offset"},
        {"header offset unaligned", true,
         [](Bytes& b) {
             // 768 is past the lower limit of 512 but is no multiple of 512, so alignment alone
             // refuses it.
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe64(x, f + 16, 768); }, true);
         },
         "invalid VHD dynamic header offset"},
        {"header offset past the file", true,
         [](Bytes& b) {
             // The header would start exactly at the end of the file, so no byte of it can be
             // read.
             patchFooters(
                 b, [](Bytes& x, std::size_t f) { storeBe64(x, f + 16, x.size()); }, true);
         },
         "metadata or data range exceeds file or read budget"},
        {"header cookie", true, [](Bytes& b) { b[kHeader + 2] = 'X'; }, "VHD dynamic header signature missing"},
        {"header checksum", true, [](Bytes& b) { b[kHeader + 36] ^= 1; }, "VHD metadata checksum mismatch"},
        {"header data offset", true, [](Bytes& b) { patchHeader(b, [](Bytes& x) { x[kHeader + 8] = 0; }); },
         "unsupported VHD dynamic header"},
        {"header version", true,
         [](Bytes& b) { patchHeader(b, [](Bytes& x) { storeBe32(x, kHeader + 24, 0x00020000); }); },
         "unsupported VHD dynamic header"},
        {"parent identity", true, [](Bytes& b) { patchHeader(b, [](Bytes& x) { x[kHeader + 50] = 1; }); },
         "VHD parent identity not supported"},
        {"block size not a power of two", true,
         [](Bytes& b) { patchHeader(b, [](Bytes& x) { storeBe32(x, kHeader + 32, 3u << 20); }); },
         "unsupported VHD block size"},
        {"block size 256 bytes", true,
         [](Bytes& b) { patchHeader(b, [](Bytes& x) { storeBe32(x, kHeader + 32, 256); }); },
         "unsupported VHD block size"},
        {"block size 512 MiB", true,
         [](Bytes& b) { patchHeader(b, [](Bytes& x) { storeBe32(x, kHeader + 32, 512u << 20); }); },
         "unsupported VHD block size"},
        {"table omits a block", true, [](Bytes& b) { patchHeader(b, [](Bytes& x) { storeBe32(x, kHeader + 28, 3); }); },
         batBudget},
        {"table above 16 MiB", true,
         [](Bytes& b) { patchHeader(b, [](Bytes& x) { storeBe32(x, kHeader + 28, 4194305); }); }, batBudget},
        {"table unaligned", true,
         [](Bytes& b) {
             patchHeader(b, [](Bytes& x) { storeBe64(x, kHeader + 16, test::be64(x, kHeader + 16) + 4); });
         },
         "unaligned VHD BAT"},
        {"entry past the file", true, [](Bytes& b) { storeBe32(b, batAt(b), 0x7FFFFFFF); }, "VHD payload exceeds file"},
        {"entry beyond the disk's blocks past the file", true,
         [](Bytes& b) {
             // The disk has four blocks, so with a count of 5 the entry at index 4 (4 * 4 = 16
             // bytes in) belongs to no block. The reader must still check where it points.
             patchHeader(b, [](Bytes& x) { storeBe32(x, kHeader + 28, 5); });
             storeBe32(b, batAt(b) + 16, 0x7FFFFFFF);
         },
         "VHD payload exceeds file"},
        {"block ending past the file", true,
         [](Bytes& b) { storeBe32(b, batAt(b), static_cast<std::uint32_t>(b.size() / 512 - 2)); },
         "VHD payload exceeds file"},
        {"two entries for one block", true, [](Bytes& b) { storeBe32(b, batAt(b) + 4, test::be32(b, batAt(b))); },
         overlap},
        {"block over the table", true,
         [](Bytes& b) { storeBe32(b, batAt(b), static_cast<std::uint32_t>(batAt(b) / 512)); }, overlap},
    };
    test::TempDir dir;
    const Bytes fixedBytes = test::readFileBytes(fixed);
    const Bytes dynamicBytes = test::readFileBytes(dynamic);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case patches its own copy, so changes do not add up from one case to the next.
        Bytes bytes = c.isDynamic ? dynamicBytes : fixedBytes;
        c.patch(bytes);
        const auto path = dir.path() / "broken.vhd";
        test::writeWholeFile(path, bytes);
        // Vhd is built inside the lambda, so it is destroyed before the next case writes the same
        // path again.
        EXPECT_EQ(errorOf([&] { Vhd vhd(path); }), "image container: " + c.error);
    }
}

TEST(Vhd, AcceptsTheLimitsOfItsRanges) {
    OVL_FIXTURE_OR_SKIP(fixed, "vhd-fixed.vhd", "qemu-img");
    test::TempDir dir;
    const auto path = dir.path() / "ok.vhd";

    // Feature flags 3, and an unallocated entry beyond the disk's blocks.
    Bytes flags = test::readFileBytes(fixed);
    // The patched buffer is used again below: its footer, with flags 3, becomes the footer of the
    // 2 TiB disk.
    patchFooters(
        flags, [](Bytes& x, std::size_t f) { storeBe32(x, f + 8, 3); }, false);
    test::writeWholeFile(path, flags);
    EXPECT_EQ(errorOf([&] { Vhd vhd(path); }), "");

    Bytes extra = test::readFileBytes(fixtures_fixed.folder / "vhd-dynamic.vhd");
    patchHeader(extra, [](Bytes& x) { storeBe32(x, kHeader + 28, 5); });
    // The slot after the four used entries must already be unallocated. With another value there,
    // the image would not show that a spare empty entry is accepted.
    ASSERT_EQ(test::be32(extra, batAt(extra) + 16), 0xFFFFFFFFu);
    test::writeWholeFile(path, extra);
    EXPECT_EQ(errorOf([&] { Vhd vhd(path); }), "");

    // A fixed disk of exactly 2 TiB (a sparse file).
    Bytes footer(flags.end() - 512, flags.end());
    // Here the footer stands alone in its buffer, so the field offsets count from 0. Only the size
    // at 48 changes; the geometry and the size at 40 still describe the small fixture, and the
    // reader accepts that.
    storeBe64(footer, 48, 2ull << 40);
    fixVhdChecksum(footer, 0, 512, 64);
    const auto huge = dir.path() / "huge.vhd";
    { std::ofstream(huge, std::ios::binary); }
    // Extending the file leaves a hole on file systems with sparse files, so the 2 TiB take up
    // next to no space.
    std::filesystem::resize_file(huge, 2ull << 40);
    {
        // Opening with in and out together keeps the contents; out alone would truncate the file
        // to nothing. The footer then lands after the 2 TiB of data.
        std::fstream out(huge, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(0, std::ios::end);
        out.write(reinterpret_cast<const char*>(footer.data()), 512);
    }
    Vhd large(huge);
    EXPECT_EQ(large.size(), 2ull << 40);
    EXPECT_EQ(large.formatName(), "vhd-fixed");

    // A block size of 256 MiB: the file grows (sparsely) to hold the one block.
    Bytes dynamicBytes = test::readFileBytes(fixtures_fixed.folder / "vhd-dynamic.vhd");
    // 256 MiB is the largest accepted block size; the refusal test uses 512 MiB.
    patchHeader(dynamicBytes, [](Bytes& x) { storeBe32(x, kHeader + 32, 256u << 20); });
    // Entries 1 to 3 are marked unallocated. Left as they were, their blocks, now counted as 256
    // MiB each, would run into one another or past the end of the file.
    for (int i = 1; i < 4; ++i) storeBe32(dynamicBytes, batAt(dynamicBytes) + 4 * i, 0xFFFFFFFF);
    Bytes dynamicFooter(dynamicBytes.end() - 512, dynamicBytes.end());
    // The footer is cut off before the file grows and written back at the new end, where it must
    // match the copy at offset 0.
    dynamicBytes.resize(dynamicBytes.size() - 512);
    test::writeWholeFile(path, dynamicBytes);
    // A block is its sector bitmap followed by its data. 256 MiB hold 524288 sectors, one bit
    // each, which makes 65536 bytes of bitmap. The 512ull keeps the product in 64 bits.
    std::filesystem::resize_file(path, (test::be32(dynamicBytes, batAt(dynamicBytes)) * 512ull) + 65536 + (256u << 20));
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(0, std::ios::end);
        out.write(reinterpret_cast<const char*>(dynamicFooter.data()), 512);
    }
    EXPECT_EQ(errorOf([&] { Vhd vhd(path); }), "");
}

// A sector whose bitmap bit is clear reads as zeros, whatever the file holds there; an
// unallocated block reads as zeros.
TEST(Vhd, ServesUnwrittenSectorsAndBlocksAsZeros) {
    OVL_FIXTURE_OR_SKIP(dynamic, "vhd-dynamic.vhd", "qemu-img");
    const Bytes& raw = test::containerFixtures().raw;
    Bytes bytes = test::readFileBytes(dynamic);
    const std::size_t bat = batAt(bytes);
    // Index 2 in the table, 8 bytes in. Without a hole in the fixture, the comparison at the end
    // would not cover unallocated blocks.
    ASSERT_EQ(test::be32(bytes, bat + 8), 0xFFFFFFFFu) << "the fixture's third block is a hole";
    // Table entries count in 512-byte sectors, and the bitmap comes first in the block.
    const std::size_t bitmap = std::size_t(test::be32(bytes, bat)) * 512;
    // The first sector of block 0 holding data: clear its bit.
    std::size_t sector = 0;
    // The scan relies on raw holding a non-zero sector, and the bitmap lookup below relies on that
    // sector being in block 0.
    while (std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(sector * 512),
                       raw.begin() + static_cast<std::ptrdiff_t>(sector * 512 + 512), [](auto v) { return v == 0; })) {
        ++sector;
    }
    // The highest bit of a bitmap byte stands for its first sector: sector 10 is byte 1, mask 0x80
    // >> 2 = 0x20. The bit must be set beforehand, or clearing it would prove nothing.
    ASSERT_NE(bytes[bitmap + sector / 8] & (0x80 >> (sector % 8)), 0);
    bytes[bitmap + sector / 8] = static_cast<std::uint8_t>(bytes[bitmap + sector / 8] & ~(0x80 >> (sector % 8)));
    test::TempDir dir;
    const auto path = dir.path() / "cleared.vhd";
    test::writeWholeFile(path, bytes);

    Vhd vhd(path);
    EXPECT_EQ(vhd.formatName(), "vhd-dynamic");
    // Only the bitmap was changed and the data is still in the file, so a reader that ignored the
    // bitmap would return the old bytes and fail here.
    Bytes expected = raw;
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(sector * 512), 512, 0);
    EXPECT_TRUE(test::readAll(vhd) == expected);
}

}  // namespace
}  // namespace ovl::sources
