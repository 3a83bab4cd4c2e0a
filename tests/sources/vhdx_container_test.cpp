/*
 * Tests the VHDX reader against images made with qemu-img that are changed in memory, written to a
 * temporary folder and opened with Vhdx. Lookup helpers walk the region table and the metadata
 * table by GUID to find the bytes to change, and patch helpers recompute the checksum of a header
 * or region table afterwards. The tests cover the message for each kind of damage, the choice
 * between duplicate structures, the sector size taken from the metadata, and block table entries
 * that describe sector bitmaps instead of data.
 */
#include "sources/vhdx_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/container_test_support.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

using test::Bytes;
using test::errorOf;
using test::le32;
using test::le64;
using test::storeLe16;
using test::storeLe32;
using test::storeLe64;

constexpr std::size_t kMiB = 1048576;
// Both headers and both region tables lie within the first MiB. Index 0 is the first copy in the
// file and index 1 the second.
constexpr std::size_t kHeaders[2] = {65536, 131072};
constexpr std::size_t kTables[2] = {196608, 262144};
// The GUIDs are spelled as their sixteen bytes in file order, two hex digits for each byte, which
// is what guidIs compares.
const char* const kBatGuid = "6677c22d23f600429d64115e9bfd4a08";
const char* const kMetadataGuid = "06a27c8b90479a4bb8fe575f050f886e";
const char* const kFileParameters = "3767a1ca36fa434db3b633f0aa44e76b";
const char* const kDiskSize = "2442a52f1bcd7648b2115dbed83bf4b8";
const char* const kLogicalSector = "1dbf41816fa90947ba47f233a8faab5f";
const char* const kPhysicalSector = "c748a3cd5d4471449cc9e9885251c556";
const char* const kPage83 = "ab12cabee6b2234593efc309e000c746";

bool guidIs(const Bytes& b, std::size_t at, const char* hex) {
    for (std::size_t i = 0; i < 16; ++i) {
        if (std::stoi(std::string(hex + 2 * i, 2), nullptr, 16) != b[at + i]) return false;
    }
    return true;
}

// The header with the greater sequence number (the one the reader uses).
std::size_t currentHeader(const Bytes& b) {
    // Only the sequence numbers are compared, not the checksums, and equal numbers select the
    // first header. Use it while both headers are still intact.
    return le64(b, kHeaders[1] + 8) > le64(b, kHeaders[0] + 8) ? kHeaders[1] : kHeaders[0];
}
// The checksum covers the 4096 bytes of the header. Recomputing it keeps the header valid, so the
// changed field itself gets examined.
void patchHeader(Bytes& b, std::size_t at, const std::function<void(Bytes&, std::size_t)>& change) {
    change(b, at);
    test::fixVhdxChecksum(b, at, 4096);
}
// The current header is picked before change runs, so a change to the sequence number cannot
// redirect the patch.
void patchCurrentHeader(Bytes& b, const std::function<void(Bytes&, std::size_t)>& change) {
    patchHeader(b, currentHeader(b), change);
}
// The same change to both region tables, checksums fixed.
void patchRegions(Bytes& b, const std::function<void(Bytes&, std::size_t)>& change) {
    // Both copies must stay equal and valid, or the reader would report that they disagree before
    // it looked at the changed entry.
    for (std::size_t t : kTables) {
        change(b, t);
        test::fixVhdxChecksum(b, t, 65536);
    }
}
// The region entry with the GUID in the table at `table`.
std::size_t regionEntry(const Bytes& b, std::size_t table, const char* guid) {
    // The entry count is 8 bytes into the table and the 32-byte entries start at 16. In an entry
    // the file offset is at 16, the length at 24 and the required field at 28. A missing GUID
    // throws, so a patch that alters a GUID has to look the entry up first.
    for (std::uint32_t i = 0; i < le32(b, table + 8); ++i) {
        if (guidIs(b, table + 16 + 32 * i, guid)) return table + 16 + 32 * i;
    }
    throw std::runtime_error("no such region");
}
// Reads the first region table only, so its entries must still be readable when this is called.
std::size_t regionOffset(const Bytes& b, const char* guid) {
    return static_cast<std::size_t>(le64(b, regionEntry(b, kTables[0], guid) + 16));
}
std::size_t metadataAt(const Bytes& b) { return regionOffset(b, kMetadataGuid); }
std::size_t batAt(const Bytes& b) { return regionOffset(b, kBatGuid); }
std::size_t itemEntry(const Bytes& b, const char* guid) {
    const std::size_t m = metadataAt(b);
    // The count is the 16-bit field at 10, read here as the upper half of the 32-bit value at 8:
    // five items give 0x00050000 >> 16 = 5. Entries start at 32 and hold the item's offset at 16,
    // its length at 20 and its flags at 24.
    for (std::uint32_t i = 0; i < test::le32(b, m + 8) >> 16; ++i) {
        if (guidIs(b, m + 32 + 32 * i, guid)) return m + 32 + 32 * i;
    }
    throw std::runtime_error("no such metadata item");
}
// Item offsets count from the start of the metadata region, not from the start of the file.
std::size_t itemValue(const Bytes& b, const char* guid) { return metadataAt(b) + le32(b, itemEntry(b, guid) + 16); }
// Metadata and block table carry no checksum, so their values can be overwritten without further
// work.
void setDiskSize(Bytes& b, std::uint64_t size) { storeLe64(b, itemValue(b, kDiskSize), size); }

// Appends metadata entries of distinct unknown GUIDs with the given flags, length 0, offset 0.
void addItems(Bytes& b, std::uint32_t count, std::uint32_t flags) {
    const std::size_t m = metadataAt(b);
    // n is both the number of items and the index of the next free entry. With five items present,
    // adding 1025 ends at 32 + 32 * 1030 = 32992 bytes, still below the 64 KiB where item data may
    // begin.
    std::uint16_t n = static_cast<std::uint16_t>(le32(b, m + 8) >> 16);
    for (std::uint32_t i = 0; i < count; ++i, ++n) {
        std::size_t e = m + 32 + 32 * std::size_t(n);
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(e), 32, 0);
        // The counter makes the GUIDs differ, so they do not set off the check for duplicate
        // items.
        storeLe32(b, e, 0xABCD0000 + i);
        storeLe32(b, e + 24, flags);
    }
    storeLe16(b, m + 10, n);
}

TEST(Vhdx, RefusesEachStructuralFaultWithItsMessage) {
    OVL_FIXTURE_OR_SKIP(dynamic, "vhdx-dynamic-1m.vhdx", "qemu-img");
    const std::string region = "invalid VHDX region range";
    const std::string overlap = "VHDX metadata or payload ranges overlap";
    const std::string outside = "VHDX metadata item outside region";
    const std::string itemSize = "invalid VHDX metadata item size";
    const std::string blockSize = "unsupported VHDX block size";
    const std::string geometry = "invalid VHDX virtual disk geometry";
    const std::string batBudget = "VHDX BAT exceeds 64 MiB budget or omits logical blocks";
    const std::string state = "unsupported VHDX payload state";
    const std::string payloadOutside = "VHDX payload outside file";
    const std::string version = "unsupported VHDX version";
    // Makes a patch that overwrites one 8-byte table entry. index counts every entry, sector
    // bitmaps included. An entry has its state in the lowest three bits and its file offset from
    // bit 20 up: 0x800006 is state 6, fully present, at 8 MiB. The inner lambda captures by value
    // because it outlives this call.
    auto setBat = [](std::size_t index, std::uint64_t entry) {
        return [=](Bytes& b) { storeLe64(b, batAt(b) + 8 * index, entry); };
    };
    struct Case {
        std::string name;
        std::function<void(Bytes&)> patch;
        std::string error;  // after "image container: "
    } cases[] = {
        {"file shorter than the header region", [](Bytes& b) { b.resize(kMiB - 512); }, "truncated VHDX header region"},
        {"identifier", [](Bytes& b) { b[0] = 'V'; }, "VHDX identifier missing"},
        {"both headers' checksums",
         [](Bytes& b) {
             // Byte 4 is the first byte of the stored checksum.
             b[kHeaders[0] + 4] ^= 1;
             b[kHeaders[1] + 4] ^= 1;
         },
         "both VHDX headers are corrupt"},
        {"header signatures",
         [](Bytes& b) {
             // The checksums are valid here, so the signature alone must make a header count as
             // corrupt.
             patchHeader(b, kHeaders[0], [](Bytes& x, std::size_t h) { x[h] = 'H'; });
             patchHeader(b, kHeaders[1], [](Bytes& x, std::size_t h) { x[h] = 'H'; });
         },
         "both VHDX headers are corrupt"},
        {"equal sequence numbers",
         [](Bytes& b) {
             patchHeader(b, kHeaders[0],
                         [](Bytes& x, std::size_t h) { storeLe64(x, h + 8, le64(x, kHeaders[1] + 8)); });
         },
         "VHDX headers have no current sequence"},
        {"version", [](Bytes& b) { patchCurrentHeader(b, [](Bytes& x, std::size_t h) { storeLe16(x, h + 66, 2); }); },
         version},
        // Which header is current: the newer one, or the only valid one (its version proves it).
        {"header 1 newer",
         [](Bytes& b) {
             // Whichever header is newer in the fixture, taking the other's number plus 10 makes
             // this one current. Version 2 is set only here, so the version error proves that this
             // header was read.
             patchHeader(b, kHeaders[0], [](Bytes& x, std::size_t h) {
                 storeLe64(x, h + 8, le64(x, kHeaders[1] + 8) + 10);
                 storeLe16(x, h + 66, 2);
             });
         },
         version},
        {"header 2 newer",
         [](Bytes& b) {
             patchHeader(b, kHeaders[1], [](Bytes& x, std::size_t h) {
                 storeLe64(x, h + 8, le64(x, kHeaders[0] + 8) + 10);
                 storeLe16(x, h + 66, 2);
             });
         },
         version},
        {"only the older header valid",
         [](Bytes& b) {
             // current has to be determined before its checksum is broken. The error then shows
             // that the reader fell back to the other header, whose version is 2.
             std::size_t current = currentHeader(b);
             std::size_t other = current == kHeaders[0] ? kHeaders[1] : kHeaders[0];
             patchHeader(b, other, [](Bytes& x, std::size_t h) { storeLe16(x, h + 66, 2); });
             b[current + 4] ^= 1;
         },
         version},
        {"active log", [](Bytes& b) { patchCurrentHeader(b, [](Bytes& x, std::size_t h) { x[h + 50] = 1; }); },
         "VHDX has an active log; close or repair it with its originating tool before import"},
        {"active log with no log length",
         [](Bytes& b) {
             // Byte 63 is the last one of the log GUID, which starts at 48. One non-zero byte
             // there marks an active log, even when the log length at 68 is 0.
             patchCurrentHeader(b, [](Bytes& x, std::size_t h) {
                 x[h + 63] = 1;
                 storeLe32(x, h + 68, 0);
             });
         },
         "VHDX has an active log; close or repair it with its originating tool before import"},
        {"log offset unaligned",
         [](Bytes& b) { patchCurrentHeader(b, [](Bytes& x, std::size_t h) { storeLe64(x, h + 72, kMiB + 4096); }); },
         "invalid VHDX log range"},
        {"log offset in the header region",
         [](Bytes& b) { patchCurrentHeader(b, [](Bytes& x, std::size_t h) { storeLe64(x, h + 72, 0); }); },
         "invalid VHDX log range"},
        {"log length unaligned",
         [](Bytes& b) { patchCurrentHeader(b, [](Bytes& x, std::size_t h) { storeLe32(x, h + 68, 4096); }); },
         "invalid VHDX log range"},
        {"log past the file",
         [](Bytes& b) { patchCurrentHeader(b, [](Bytes& x, std::size_t h) { storeLe64(x, h + 72, x.size()); }); },
         "invalid VHDX log range"},
        {"both region tables' checksums",
         [](Bytes& b) {
             b[kTables[0] + 4] ^= 1;
             b[kTables[1] + 4] ^= 1;
         },
         "both VHDX region tables are corrupt"},
        {"region tables differ",
         [](Bytes& b) {
             // The second table gets a valid checksum again, so both copies count as valid and
             // only comparing them can reveal the difference.
             storeLe32(b, regionEntry(b, kTables[1], kBatGuid) + 28, 1);
             test::fixVhdxChecksum(b, kTables[1], 65536);
         },
         "VHDX region tables disagree"},
        {"region counts differ",
         [](Bytes& b) {
             storeLe32(b, kTables[1] + 8, 1);
             test::fixVhdxChecksum(b, kTables[1], 65536);
         },
         "VHDX region tables disagree"},
        {"region count above 2047",
         [](Bytes& b) {
             // 2047 entries end at 16 + 2047 * 32 = 65520, inside the 64 KiB table; one more would
             // end at 65552. The second table is made corrupt so that the first is used without a
             // comparison.
             storeLe32(b, kTables[0] + 8, 2048);
             test::fixVhdxChecksum(b, kTables[0], 65536);
             b[kTables[1] + 4] ^= 1;
         },
         "VHDX region count exceeds limit"},
        {"duplicate region",
         [](Bytes& b) { patchRegions(b, [](Bytes& x, std::size_t t) { std::copy_n(&x[t + 16], 16, &x[t + 48]); }); },
         "duplicate VHDX region"},
        {"region offset unaligned",
         [](Bytes& b) {
             patchRegions(b, [](Bytes& x, std::size_t t) {
                 std::size_t e = regionEntry(x, t, kBatGuid);
                 storeLe64(x, e + 16, le64(x, e + 16) + 4096);
             });
         },
         region},
        {"region in the header region",
         [](Bytes& b) {
             patchRegions(b, [](Bytes& x, std::size_t t) { storeLe64(x, regionEntry(x, t, kBatGuid) + 16, 0); });
         },
         region},
        {"region length zero",
         [](Bytes& b) {
             patchRegions(b, [](Bytes& x, std::size_t t) { storeLe32(x, regionEntry(x, t, kBatGuid) + 24, 0); });
         },
         region},
        {"region length unaligned",
         [](Bytes& b) {
             // 4096 is not a whole number of MiB, which a region's length has to be.
             patchRegions(b, [](Bytes& x, std::size_t t) { storeLe32(x, regionEntry(x, t, kBatGuid) + 24, 4096); });
         },
         region},
        {"region past the file",
         [](Bytes& b) {
             patchRegions(b, [](Bytes& x, std::size_t t) { storeLe64(x, regionEntry(x, t, kBatGuid) + 16, x.size()); });
         },
         region},
        {"region required field 2",
         [](Bytes& b) {
             // The required field may hold only 0 or 1.
             patchRegions(b, [](Bytes& x, std::size_t t) { storeLe32(x, regionEntry(x, t, kBatGuid) + 28, 2); });
         },
         region},
        {"unknown required region",
         [](Bytes& b) {
             patchRegions(b, [](Bytes& x, std::size_t t) {
                 // Index 2 is the first slot after the BAT and metadata entries. The entry is well
                 // formed apart from its unknown GUID, and the count must go up to 3 for the
                 // reader to see it. The optional variant in the next test leaves the required
                 // field alone and is accepted.
                 std::size_t e = t + 16 + 32 * 2;
                 std::fill_n(&x[e], 16, 0x5A);
                 storeLe64(x, e + 16, 4 * kMiB);
                 storeLe32(x, e + 24, kMiB);
                 storeLe32(x, e + 28, 1);
                 storeLe32(x, t + 8, 3);
             });
         },
         "unknown required VHDX region"},
        {"BAT region missing",
         [](Bytes& b) { patchRegions(b, [](Bytes& x, std::size_t t) { x[regionEntry(x, t, kBatGuid)] ^= 0xFF; }); },
         "missing VHDX BAT or metadata region"},
        {"regions overlap",
         [](Bytes& b) {
             patchRegions(b, [](Bytes& x, std::size_t t) {
                 // The metadata region is moved onto the BAT region's offset. Both are aligned and
                 // inside the file, so only the overlap is wrong.
                 storeLe64(x, regionEntry(x, t, kMetadataGuid) + 16, le64(x, regionEntry(x, t, kBatGuid) + 16));
             });
         },
         overlap},
        {"region over the log",
         [](Bytes& b) {
             patchRegions(b, [](Bytes& x, std::size_t t) { storeLe64(x, regionEntry(x, t, kBatGuid) + 16, kMiB); });
         },
         overlap},
        {"metadata signature", [](Bytes& b) { b[metadataAt(b)] = 'M'; }, "VHDX metadata signature missing"},
        {"metadata count above 2047", [](Bytes& b) { storeLe16(b, metadataAt(b) + 10, 2048); },
         "VHDX metadata count exceeds limit"},
        {"metadata flags", [](Bytes& b) { storeLe32(b, itemEntry(b, kPage83) + 24, 8); },
         "unsupported VHDX metadata flags"},
        {"duplicate metadata item",
         [](Bytes& b) { std::copy_n(&b[itemEntry(b, kFileParameters)], 16, &b[itemEntry(b, kPage83)]); },
         "duplicate VHDX metadata item"},
        {"too many user items", [](Bytes& b) { addItems(b, 1025, 1); }, "too many VHDX user metadata items"},
        {"item below 64 KiB", [](Bytes& b) { storeLe32(b, itemEntry(b, kPage83) + 16, 4096); }, outside},
        {"item above 1 MiB", [](Bytes& b) { storeLe32(b, itemEntry(b, kPage83) + 20, kMiB + 16); }, outside},
        {"item past the region", [](Bytes& b) { storeLe32(b, itemEntry(b, kPage83) + 16, kMiB - 8); }, outside},
        {"empty item with an offset", [](Bytes& b) { storeLe32(b, itemEntry(b, kPage83) + 20, 0); }, outside},
        {"known item of length 0",
         [](Bytes& b) {
             // Offset and length are both cleared because an empty item must have offset 0. With
             // the length alone cleared, the case would end in the error about an item outside the
             // region.
             storeLe32(b, itemEntry(b, kDiskSize) + 16, 0);
             storeLe32(b, itemEntry(b, kDiskSize) + 20, 0);
         },
         itemSize},
        {"known item too long", [](Bytes& b) { storeLe32(b, itemEntry(b, kLogicalSector) + 20, 8); }, itemSize},
        {"parent disk", [](Bytes& b) { storeLe32(b, itemValue(b, kFileParameters) + 4, 2); },
         "VHDX parent/differencing disks must be flattened first"},
        {"physical sector size", [](Bytes& b) { storeLe32(b, itemValue(b, kPhysicalSector), 1024); },
         "invalid VHDX physical sector size"},
        {"unknown required item",
         [](Bytes& b) {
             // The entry is looked up before its GUID changes, since the lookup would throw
             // afterwards. Flag 4 marks the item as required, so an unknown one cannot be skipped.
             std::size_t e = itemEntry(b, kPage83);
             b[e] ^= 0xFF;
             storeLe32(b, e + 24, 4);
         },
         "unknown required VHDX metadata or parent locator"},
        {"items overlap",
         [](Bytes& b) { storeLe32(b, itemEntry(b, kDiskSize) + 16, le32(b, itemEntry(b, kFileParameters) + 16)); },
         overlap},
        {"known item missing",
         [](Bytes& b) {
             // Flag 2 leaves the required bit clear, so the unknown item is ignored and the error
             // comes from the known item that is now absent.
             std::size_t e = itemEntry(b, kPage83);
             b[e] ^= 0xFF;
             storeLe32(b, e + 24, 2);
         },
         "missing required VHDX metadata"},
        {"known item as a user item", [](Bytes& b) { storeLe32(b, itemEntry(b, kPage83) + 24, 1); },
         "missing required VHDX metadata"},
        {"block size 512 KiB", [](Bytes& b) { storeLe32(b, itemValue(b, kFileParameters), 512 * 1024); }, blockSize},
        {"block size 3 MiB", [](Bytes& b) { storeLe32(b, itemValue(b, kFileParameters), 3 * kMiB); }, blockSize},
        {"block size 512 MiB", [](Bytes& b) { storeLe32(b, itemValue(b, kFileParameters), 512 * kMiB); }, blockSize},
        {"logical sector size 1024", [](Bytes& b) { storeLe32(b, itemValue(b, kLogicalSector), 1024); }, geometry},
        {"disk size zero", [](Bytes& b) { setDiskSize(b, 0); }, geometry},
        {"disk size not whole sectors", [](Bytes& b) { setDiskSize(b, 6 * kMiB + 100); }, geometry},
        {"disk size above 64 TiB", [](Bytes& b) { setDiskSize(b, (64ull << 40) + 512); }, geometry},
        {"table region too short", [](Bytes& b) { setDiskSize(b, 200000ull * kMiB); }, batBudget},
        {"table above 64 MiB", [](Bytes& b) { setDiskSize(b, 64ull << 40); }, batBudget},
        {"reserved bits", setBat(0, 0x800006 | 8), "reserved VHDX BAT bits set"},
        {"partially present block", setBat(0, 0x800007), state},
        {"state 4", setBat(0, 0x800004), state},
        {"state 5", setBat(0, 0x800005), state},
        {"block in the header region", setBat(0, 6), payloadOutside},
        {"block past the file", [](Bytes& b) { storeLe64(b, batAt(b), b.size() | 6); }, payloadOutside},
        {"two entries for one block", [](Bytes& b) { storeLe64(b, batAt(b) + 16, le64(b, batAt(b))); }, overlap},
        {"block over the metadata", [](Bytes& b) { storeLe64(b, batAt(b), metadataAt(b) | 6); }, overlap},
        {"sector bitmap state",
         [](Bytes& b) {
             // With 512-byte sectors and 1 MiB blocks, one sector bitmap entry follows every 4096
             // payload entries, so a 4097th block is needed before one appears. State 1 is not
             // allowed for a bitmap, which is either absent (0) or present (6).
             setDiskSize(b, 4097ull * kMiB);  // 4097 blocks: entry 4096 is a sector bitmap
             storeLe64(b, batAt(b) + 8 * 4096, 1);
         },
         "invalid VHDX sector bitmap state"},
        {"sector bitmap past the file",
         [](Bytes& b) {
             // State 6 is valid for a bitmap, so here the position at the end of the file is what
             // gets refused.
             setDiskSize(b, 4097ull * kMiB);
             storeLe64(b, batAt(b) + 8 * 4096, b.size() | 6);
         },
         payloadOutside},
    };
    test::TempDir dir;
    const Bytes original = test::readFileBytes(dynamic);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = original;
        c.patch(bytes);
        const auto path = dir.path() / "broken.vhdx";
        test::writeWholeFile(path, bytes);
        EXPECT_EQ(errorOf([&] { Vhdx vhdx(path); }), "image container: " + c.error);
    }
}

// Where one copy of a header or region table is damaged, the disk must still read back exactly as
// raw. The same goes for unknown items and regions that are not marked as required.
TEST(Vhdx, UsesTheValidCopyAndIgnoresOptionalItems) {
    OVL_FIXTURE_OR_SKIP(dynamic, "vhdx-dynamic-1m.vhdx", "qemu-img");
    const Bytes& raw = test::containerFixtures().raw;
    struct Case {
        std::string name;
        std::function<void(Bytes&)> patch;
    } cases[] = {
        {"header 1 corrupt", [](Bytes& b) { b[kHeaders[0] + 100] ^= 1; }},
        {"header 2 corrupt", [](Bytes& b) { b[kHeaders[1] + 100] ^= 1; }},
        // Table 2 corrupt: table 1 is used without comparing.
        {"region table 2 corrupt", [](Bytes& b) { b[regionEntry(b, kTables[1], kBatGuid) + 28] = 9; }},
        {"region table 1 corrupt", [](Bytes& b) { b[kTables[0] + 1000] ^= 1; }},
        {"unknown optional items", [](Bytes& b) { addItems(b, 3, 0); }},
        {"unknown optional region",
         [](Bytes& b) {
             // The required field of the new entry is not set, which lets the reader pass over it.
             patchRegions(b, [](Bytes& x, std::size_t t) {
                 std::size_t e = t + 16 + 32 * 2;
                 std::fill_n(&x[e], 16, 0x5A);
                 storeLe64(x, e + 16, 4 * kMiB);
                 storeLe32(x, e + 24, kMiB);
                 storeLe32(x, t + 8, 3);
             });
         }},
    };
    test::TempDir dir;
    const Bytes original = test::readFileBytes(dynamic);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = original;
        c.patch(bytes);
        const auto path = dir.path() / "ok.vhdx";
        test::writeWholeFile(path, bytes);
        Vhdx vhdx(path);
        EXPECT_TRUE(test::readAll(vhdx) == raw);
    }
    // Region table 1 corrupt and table 2 without the BAT region: table 2 is the one used.
    Bytes bytes = original;
    // Byte 1000 lies beyond the entries in use, so the table still looks right except for its
    // checksum.
    bytes[kTables[0] + 1000] ^= 1;
    // The second table's checksum is made valid again after its BAT GUID is spoiled. The
    // missing-region error can therefore come only from this table being used.
    bytes[regionEntry(bytes, kTables[1], kBatGuid)] ^= 0xFF;
    test::fixVhdxChecksum(bytes, kTables[1], 65536);
    test::writeWholeFile(dir.path() / "t2.vhdx", bytes);
    EXPECT_EQ(errorOf([&] { Vhdx vhdx(dir.path() / "t2.vhdx"); }),
              "image container: missing VHDX BAT or metadata region");
}

TEST(Vhdx, TakesItsSectorSizeFromTheMetadata) {
    OVL_FIXTURE_OR_SKIP(dynamic, "vhdx-dynamic-1m.vhdx", "qemu-img");
    const Bytes& raw = test::containerFixtures().raw;
    Bytes bytes = test::readFileBytes(dynamic);
    // The new sector size changes only how the disk is addressed; the block data stays as it is.
    storeLe32(bytes, itemValue(bytes, kLogicalSector), 4096);
    // The size must be a whole number of the new sectors: 6 MiB is 1536 sectors of 4096 bytes.
    // Because the disk becomes shorter, only that much of raw is compared.
    setDiskSize(bytes, 6 * kMiB);
    test::TempDir dir;
    test::writeWholeFile(dir.path() / "4k.vhdx", bytes);
    Vhdx vhdx(dir.path() / "4k.vhdx");
    EXPECT_EQ(vhdx.sectorSize(), 4096u);
    EXPECT_TRUE(test::readAll(vhdx) == Bytes(raw.begin(), raw.begin() + 6 * kMiB));
    Bytes buffer(4096);
    // Offset 512 would be aligned for 512-byte sectors but is not for 4096-byte ones, so the
    // refusal shows that the metadata value is applied to reads too.
    EXPECT_EQ(errorOf([&] { vhdx.readAt(512, buffer.data(), 4096, 0); }),
              "image container: unaligned read or read past logical disk");
}

// 512-byte sectors and 32 MiB blocks: one sector-bitmap entry after every 128 payload entries.
// It is skipped when absent and never read when present.
TEST(Vhdx, SkipsSectorBitmapEntries) {
    OVL_FIXTURE_OR_SKIP(dynamic, "vhdx-dynamic-32m.vhdx", "qemu-img");
    const Bytes& raw = test::containerFixtures().raw;
    Bytes bytes = test::readFileBytes(dynamic);
    // 129 blocks is the smallest disk with a payload entry behind a sector bitmap entry. Block 128
    // has index 128 + 128 / 128 = 129.
    const std::uint64_t size = 129ull * 32 * kMiB;
    setDiskSize(bytes, size);
    // Block 128, the last, lies after the bitmap entry (index 129); it gets a copy of block 0.
    const std::size_t appended = bytes.size();
    // Room for one more 32 MiB block and, behind it, 1 MiB that the second check uses as the
    // sector bitmap.
    bytes.resize(appended + 32 * kMiB + kMiB);
    // The mask drops the low 20 bits, which hold the state, and leaves the block's file offset.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(le64(bytes, batAt(bytes)) & ~0xFFFFFull), 32 * kMiB,
                bytes.begin() + static_cast<std::ptrdiff_t>(appended));
    // appended has to be a multiple of 1 MiB, so that the state fits into the low bits without
    // disturbing the offset.
    storeLe64(bytes, batAt(bytes) + 8 * 129, appended | 6);
    test::TempDir dir;
    const auto path = dir.path() / "big.vhdx";
    test::writeWholeFile(path, bytes);

    // Opens the file anew on each call, so it sees the table that was written last. A failing
    // ASSERT leaves only this lambda, not the whole test.
    auto check = [&] {
        Vhdx vhdx(path);
        ASSERT_EQ(vhdx.size(), size);
        Bytes head(raw.size()), tail(raw.size());
        // Lengths are rounded down to whole 512-byte sectors because reads must be aligned.
        ASSERT_TRUE(vhdx.readAt(0, head.data(), head.size() / 512 * 512, 0).ok);
        // Reads the start of block 128. A reader that took index 128 for this block would hit the
        // bitmap entry and not find the copied data.
        ASSERT_TRUE(vhdx.readAt(128ull * 32 * kMiB, tail.data(), tail.size() / 512 * 512, 0).ok);
        EXPECT_EQ(std::memcmp(head.data(), raw.data(), raw.size() / 512 * 512), 0);
        EXPECT_EQ(std::memcmp(tail.data(), raw.data(), raw.size() / 512 * 512), 0);
        Bytes middle(4096);
        // Block 64 has no data in the file and must read as zeros.
        ASSERT_TRUE(vhdx.readAt(64ull * 32 * kMiB, middle.data(), middle.size(), 0).ok);
        EXPECT_EQ(middle, Bytes(4096, 0));
    };
    check();
    // A present sector bitmap (state 6) at the last MiB of the file.
    storeLe64(bytes, batAt(bytes) + 8 * 128, (appended + 32 * kMiB) | 6);
    test::writeWholeFile(path, bytes);
    check();
}

}  // namespace
}  // namespace ovl::sources
