// Damaged NTFS volumes: a volume made by mkntfs and filled through ntfs-3g, edited in its boot
// sector and file records, fails its open or listing with the fault's own message and never
// reads outside what it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/byte_order.h"
#include "fs/ntfs/ntfs_fixtures.h"
#include "fs/ntfs/ntfs_reader.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"

namespace ovl::fs::ntfs {
namespace {

using test::errorOf;
using test::MemoryImageSource;

// Where the fixture's records and attributes lie, found in the pristine volume.
struct Places {
    // A copy of the undamaged volume. Edits are made to other copies of the same size, so offsets
    // found here hold in those as well.
    std::vector<std::uint8_t> bytes;
    std::uint64_t record(std::uint64_t number) const { return test::ntfsRecordOffset(bytes, number); }
    // The volume offset of the first attribute of `type` in the record at `recordOffset`.
    std::uint64_t attribute(std::uint64_t recordOffset, std::uint32_t type) const {
        // Attributes are chained: the 16-bit field at record offset 20 locates the first, each
        // begins with its type and then its length, and type 0xFFFFFFFF ends the chain. The walk
        // trusts those lengths and reads the record as stored on disk, so it is meant for the
        // undamaged volume.
        for (std::uint64_t d = recordOffset + core::loadLe16(&bytes[recordOffset + 20]);
             core::loadLe32(&bytes[d]) != 0xFFFFFFFF; d += core::loadLe32(&bytes[d + 4])) {
            if (core::loadLe32(&bytes[d]) == type) return d;
        }
        // ADD_FAILURE marks the test as failed but does not stop it, so a value still has to be
        // returned.
        ADD_FAILURE() << "no attribute " << type;
        return 0;
    }
    // Lets the reader itself resolve the path in the undamaged volume. The identity it returns is
    // the file record number, which can be handed to record().
    std::uint64_t recordOf(const std::string& path) const {
        MemoryImageSource image(bytes);
        NtfsReader reader(image, {1, 0, bytes.size(), "NTFS"});
        return reader.resolve(path).identity;
    }
};

// The length is separate from the bytes so that a test can offer a volume shorter than the image
// behind it.
std::string openError(const std::vector<std::uint8_t>& bytes, std::uint64_t length) {
    MemoryImageSource image(bytes);
    return errorOf([&] { NtfsReader reader(image, {1, 0, length, "NTFS"}); });
}

TEST(NtfsDamage, EachBrokenStructureFailsTheOpenWithItsMessage) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    const Places at{volume};
    // Two targets with different uses: the record of tiny.txt takes the damage to headers and
    // attributes, while big.bin supplies a run list. The open itself has to notice both, as no
    // path is looked up afterwards.
    const std::uint64_t tiny = at.record(at.recordOf("tiny.txt"));
    const std::uint64_t big = at.record(at.recordOf("big.bin"));
    const std::uint64_t totalClusters =
        volume.size() / 4096 - 1;  // mkntfs keeps the last sector for the backup boot sector
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    // Boot sector offsets: 11 is bytes per sector, 13 sectors per cluster, 40 the sector count, 48
    // the file table's first cluster and 64 the record size. A negative record size is a power of
    // two, so -8 means 256 bytes. Clusters count from 0, which puts cluster totalClusters just
    // past the end. In a record, the last two bytes of each 512-byte sector must match the update
    // sequence number, hence the edits at 510 and 1022; two sectors need a count of 3, not 2.
    const struct {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"bytes per sector 8192", [](auto& v) { core::storeLe16(&v[11], 8192); }, "invalid NTFS boot geometry"},
        {"3 sectors per cluster", [](auto& v) { v[13] = 3; }, "invalid NTFS boot geometry"},
        {"0 sectors per cluster", [](auto& v) { v[13] = 0; }, "invalid NTFS boot geometry"},
        {"more sectors than the volume", [](auto& v) { core::storeLe64(&v[40], v.size() / 512 + 1); },
         "invalid NTFS boot geometry"},
        {"boot signature", [](auto& v) { v[511] = 0; }, "invalid NTFS boot geometry"},
        {"record size byte -8", [](auto& v) { v[64] = 0xF8; }, "unsupported NTFS record geometry"},
        {"record size byte 0", [](auto& v) { v[64] = 0; }, "unsupported NTFS record geometry"},
        {"file table past the volume", [&](auto& v) { core::storeLe64(&v[48], totalClusters); },
         "unsupported NTFS record geometry"},
        {"file table of 15 records",
         [&](auto& v) {
             // Offsets 48 and 56 of a non-resident attribute are its data size and initialized
             // size. Both drop to 15 records of 1024 bytes, which leaves records 0 to 14.
             const std::uint64_t data = at.attribute(at.record(kMftRecord), 128);
             core::storeLe64(&v[data + 48], 15 * 1024);
             core::storeLe64(&v[data + 56], 15 * 1024);
         },
         "NTFS MFT exceeds reader limits or is incomplete"},
        {"torn user record", [&](auto& v) { v[tiny + 510] ^= 0xFF; }, "torn NTFS file record"},
        {"torn last sector", [&](auto& v) { v[tiny + 1022] ^= 0xFF; }, "torn NTFS file record"},
        {"update sequence count 2", [&](auto& v) { core::storeLe16(&v[tiny + 6], 2); },
         "invalid NTFS update sequence array"},
        {"update sequence offset 40", [&](auto& v) { core::storeLe16(&v[tiny + 4], 40); },
         "invalid NTFS update sequence array"},
        {"record signature", [&](auto& v) { v[tiny] = 'B'; }, "invalid NTFS file record signature"},
        {"in-use flag cleared", [&](auto& v) { v[tiny + 22] &= 0xFE; },
         "NTFS allocation bitmap contradicts file record"},
        {"bytes in use past the record", [&](auto& v) { core::storeLe32(&v[tiny + 24], 4096); },
         "invalid NTFS record bounds"},
        {"no end marker", [&](auto& v) { core::storeLe32(&v[tiny + 24], core::loadLe16(&v[tiny + 20]) + 2); },
         "NTFS attributes lack an end marker"},
        {"attribute longer than the record", [&](auto& v) { core::storeLe32(&v[at.attribute(tiny, 16) + 4], 2048); },
         "invalid NTFS attribute length"},
        {"run list past the volume",
         [&](auto& v) {
             // The field at offset 32 of a non-resident attribute says where its run list starts.
             const std::uint64_t pairs = at.attribute(big, 128) + core::loadLe16(&v[at.attribute(big, 128) + 32]);
             // The first byte of a run gives two field widths: the low half for the length, the
             // high half for the cluster offset. A byte of 0x21 means one length byte followed by
             // two offset bytes.
             const unsigned lengthSize = v[pairs] & 0x0F;
             const unsigned offsetSize = v[pairs] >> 4;
             // The first run now starts at the volume's last cluster: its length runs past the end.
             for (unsigned k = 0; k < offsetSize; ++k) v[pairs + 1 + lengthSize + k] = 0;
             // The first run's offset counts from cluster 0, so the stored number is the cluster
             // itself. Wider offset fields were zeroed above, and this write needs a field of at
             // least two bytes.
             core::storeLe16(&v[pairs + 1 + lengthSize], static_cast<std::uint16_t>(totalClusters - 1));
         },
         "NTFS run outside volume"},
        {"version 3.2", [&](auto& v) { v[at.attribute(at.record(kVolumeRecord), 112) + 24 + 9] = 2; },
         "only NTFS 3.0 and 3.1 are supported"},
        {"root not a directory", [&](auto& v) { v[at.record(kRootRecord) + 22] &= 0xFD; },
         "invalid NTFS root directory"},
    };
    for (const auto& c : cases) {
        // Each edit works on its own copy, so `volume` and the offsets taken from it stay valid.
        std::vector<std::uint8_t> bytes(volume);
        c.edit(bytes);
        EXPECT_EQ(openError(bytes, bytes.size()), c.error) << c.what;
    }
    // One byte less than a 512-byte boot sector: the read is refused by the volume's length,
    // although the image has the bytes.
    EXPECT_EQ(openError(volume, 511), "NTFS read outside volume");
    // The unedited volume opens without an error, so the messages above are due to the edits.
    EXPECT_EQ(openError(volume, volume.size()), "");
}

TEST(NtfsDamage, BadNamesAndStaleParentsMakeOnlyTheirFolderUnlistable) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    const Places at{volume};
    const std::uint64_t entry = at.record(at.recordOf("many/entry number 001.txt"));
    // Type 48 is the file name attribute, and its resident value starts 24 bytes in. Within the
    // value, the parent reference is at 0, the name length at 64 and the name at 66.
    const std::uint64_t name = at.attribute(entry, 48) + 24;  // the file name value
    using Edit = std::function<void(std::vector<std::uint8_t>&)>;
    // The length is counted in UTF-16 units, one byte wide. The attribute is not resized, so a new
    // name may not be longer than the 20 units of "entry number 001.txt"; what is left of a longer
    // old name is simply not counted.
    const auto rename = [&](std::vector<std::uint8_t>& v, std::u16string_view to) {
        v[name + 64] = static_cast<std::uint8_t>(to.size());
        for (std::size_t i = 0; i < to.size(); ++i) core::storeLe16(&v[name + 66 + 2 * i], to[i]);
    };
    // Escaping "%" itself, as in "a%2E" becoming "a%252E", keeps a real name apart from the
    // escaped form of "a.". In the parent reference the low 48 bits are the record number and the
    // top 16 the sequence, so changing byte 7 still points at the right folder but at another
    // generation of it.
    const struct {
        const char* what;
        Edit edit;
        const char* error;   // of listing the folder
        std::string listed;  // the entry's path in the listing when it lists
    } cases[] = {
        // Names this host holds as they are, or escaped where a Windows host would refuse them:
        // the folder lists.
        {"names differing in case", [&](auto& v) { rename(v, u"Entry number 000.txt"); }, "",
         "many/Entry number 000.txt"},
        {"device name", [&](auto& v) { rename(v, u"aux"); }, "", "many/%61ux"},
        {"final dot", [&](auto& v) { rename(v, u"entry."); }, "", "many/entry%2E"},
        {"final space", [&](auto& v) { rename(v, u"entry "); }, "", "many/entry%20"},
        {"right-to-left override", [&](auto& v) { rename(v, u"a\u202Etxt.exe"); }, "", "many/a%E2%80%AEtxt.exe"},
        {"a name that reads as an escape", [&](auto& v) { rename(v, u"a%2E"); }, "", "many/a%252E"},
        // The same name twice is ambiguous.
        {"the same name twice", [&](auto& v) { rename(v, u"entry number 000.txt"); },
         "unsafe or ambiguous NTFS filename: many/entry number 000.txt", ""},
        {"unpaired surrogate", [&](auto& v) { core::storeLe16(&v[name + 66], 0xD800); }, "invalid NTFS Unicode name",
         ""},
        {"older sequence of the folder", [&](auto& v) { v[name + 7] ^= 0x01; }, "stale NTFS parent reference", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(volume);
        c.edit(bytes);
        MemoryImageSource image(bytes);
        // Not wrapped in errorOf: in contrast to the record damage in the test above, a bad name
        // must not stop the volume from opening.
        NtfsReader reader(image, {1, 0, bytes.size(), "NTFS"});
        std::vector<fs::ImageFile> listed;
        EXPECT_EQ(errorOf([&] { listed = reader.list(reader.resolve("many")); }), c.error) << c.what;
        EXPECT_EQ(reader.resolve("tiny.txt").size, 9u) << c.what;  // the rest of the volume still reads
        if (c.listed.empty()) continue;
        // The renamed entry replaces the old one, so the folder still lists 300 files.
        EXPECT_EQ(listed.size(), 300u) << c.what;
        // The path is resolved in its listed, escaped form and must lead to the same file record
        // as the old name does in the undamaged volume.
        EXPECT_EQ(reader.resolve(c.listed).identity, at.recordOf("many/entry number 001.txt")) << c.what;
        EXPECT_EQ(reader.resolve("many/entry number 000.txt").size, 8u) << c.what;
        const std::string note = reader.browseNote();
        // Only the name differing in case is shown exactly as stored. The other listed names
        // contain an escape, and the note has to mention those.
        const bool escaped = c.listed != "many/Entry number 000.txt";
        EXPECT_EQ(note.find(c.listed) != std::string::npos, escaped) << c.what << ": " << note;
    }
}

TEST(NtfsDamage, AnAttributeListThatPointsAtItselfIsNotFollowed) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    const Places at{volume};
    const std::uint64_t number = at.recordOf("tiny.txt");
    const std::uint64_t record = at.record(number);
    std::vector<std::uint8_t> bytes(volume);
    // The standard information becomes an attribute list whose two entries name this record again.
    const std::uint64_t attribute = at.attribute(record, 16);
    // Only the type changes, from 16 to 32. The header, and with it the resident value's offset
    // and length, is reused as it stands.
    core::storeLe32(&bytes[attribute], 32);
    const std::uint64_t value = attribute + core::loadLe16(&bytes[attribute + 20]);
    // A file reference has the record number in its low 48 bits and the record's sequence number,
    // read from offset 16, in the top 16. With the right sequence the reference is valid, so it
    // cannot be turned down as stale.
    const std::uint64_t self = number | std::uint64_t{core::loadLe16(&bytes[record + 16])} << 48;
    // Entries are 32 bytes long and are written only where a whole one fits in the old value, so
    // nothing after the attribute is touched.
    for (std::uint64_t entry = value; entry + 32 <= value + core::loadLe32(&bytes[attribute + 16]); entry += 32) {
        core::storeLe32(&bytes[entry], 16);
        core::storeLe16(&bytes[entry + 4], 32);
        bytes[entry + 6] = 0;
        // The name would start at offset 26, right after the fixed fields. Its length of 0 makes
        // the entry unnamed.
        bytes[entry + 7] = 26;
        core::storeLe64(&bytes[entry + 8], 0);
        core::storeLe64(&bytes[entry + 16], self);
        core::storeLe16(&bytes[entry + 24], 0);
    }
    MemoryImageSource image(bytes);
    NtfsReader reader(image, {1, 0, bytes.size(), "NTFS"});
    const fs::ImageFile file = reader.resolve("tiny.txt");
    EXPECT_EQ(file.unsupportedReason, "external NTFS attribute lists are not supported yet");
    // The data attribute is still in the record, so the size stays known even though the content
    // is refused.
    EXPECT_EQ(file.size, 9u);
    EXPECT_EQ(errorOf([&] { reader.layout(file); }), "external NTFS attribute lists are not supported yet");
}

TEST(NtfsDamage, DataOnClustersTheBitmapCallsFreeIsMissingNotRead) {
    OVL_NTFS_FIXTURE_OR_SKIP(volume, "ntfs");
    const Places at{volume};
    // Where the cluster bitmap lies: the runs of record 6's data attribute.
    std::vector<std::uint8_t> record(volume.begin() + static_cast<std::ptrdiff_t>(at.record(kBitmapRecord)),
                                     volume.begin() + static_cast<std::ptrdiff_t>(at.record(kBitmapRecord) + 1024));
    // On disk the last two bytes of each sector hold the sequence number. The real bytes must be
    // put back before the record is parsed.
    applyUpdateSequence(record, 1024);
    NtfsBudgets budgets;
    std::vector<NtfsAttribute> attributes = parseAttributes(record, budgets);
    const auto data = std::find_if(attributes.begin(), attributes.end(),
                                   [](const NtfsAttribute& a) { return a.type == kAttributeData && !a.named; });
    ASSERT_NE(data, attributes.end());
    // Clusters are 4096 bytes, and the total is reckoned as in the first test, without the end of
    // the volume kept for the backup boot sector.
    const NtfsStream bitmap = decodeRunList(*data, 4096, volume.size() / 4096 - 1, budgets);
    // The bitmap is edited below through its first run, and a resident stream would have no place
    // on the volume of that kind.
    ASSERT_TRUE(bitmap.nonResident);

    MemoryImageSource pristine(volume);
    NtfsReader reader(pristine, {1, 0, volume.size(), "NTFS"});
    const fs::ImageFile big = reader.resolve("big.bin");
    const fs::LayoutSegment first = reader.layout(big).segments.front();
    const std::uint64_t cluster = first.imageOffset / 4096 + 1;  // the file's second cluster
    std::vector<std::uint8_t> bytes(volume);
    // Each cluster has one bit, lowest bit first. Cluster 21 would be bit 5 of byte 2, cleared
    // with the mask 0xDF. Indexing from the first run assumes that this run covers the byte.
    bytes[bitmap.runs.front().volumeOffset + cluster / 8] &= static_cast<std::uint8_t>(~(1u << (cluster % 8)));

    MemoryImageSource image(bytes);
    NtfsReader damaged(image, {1, 0, bytes.size(), "NTFS"});
    const fs::FileLayout layout = damaged.layout(damaged.resolve("big.bin"));
    EXPECT_EQ(layout.state, "partial");
    EXPECT_EQ(layout.detail, "NTFS data references an unallocated cluster");
    // The gap is in file offsets: the second cluster covers bytes 4096 to 8191.
    EXPECT_EQ(layout.gaps, (std::vector<sources::BadRegion>{{4096, 4096}}));
    ASSERT_GE(layout.segments.size(), 3u);
    EXPECT_FALSE(layout.segments[0].missing);
    EXPECT_TRUE(layout.segments[1].missing);
    // The data resumes two clusters after the file's start, so the missing cluster keeps its place
    // and later bytes do not move up.
    EXPECT_EQ(layout.segments[2].imageOffset, first.imageOffset + 2 * 4096);
    // The freed cluster is no longer in the allocation map.
    for (const sources::BadRegion& range : damaged.allocatedRanges()) {
        // Ranges are half-open, so one that ends exactly where the freed cluster begins is
        // allowed.
        EXPECT_FALSE(range.offset <= cluster * 4096 && cluster * 4096 < range.offset + range.length);
    }
}

}  // namespace
}  // namespace ovl::fs::ntfs
