// The ISO 9660 reader over volumes written record by record: descriptor checks, naming trees,
// names, multi-extent files, layouts and the refusals of damaged structures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/iso9660/iso9660_names.h"
#include "fs/iso9660/iso9660_reader.h"
#include "fs/iso9660/iso9660_test_image.h"
#include "test_support/error_text.h"
#include "test_support/memory_image_source.h"
#include "test_support/volume_walk.h"

namespace ovl::fs::iso9660 {
namespace {

using test::errorOf;
using test::IsoTestImage;
using test::MemoryImageSource;

// These are values of the flags byte in a directory record. The tests below also pass 0x04
// (associated file) and 0x80 (more extents follow) as literals.
constexpr std::uint8_t kFile = 0x00;
constexpr std::uint8_t kDir = 0x02;

// The volume starts at offset 0 and spans the entire image, so sector n of an IsoTestImage lies at
// image offset n * 2048 as well as at that volume offset.
std::unique_ptr<Iso9660Reader> open(MemoryImageSource& image) {
    return std::make_unique<Iso9660Reader>(image, volumes::ImageVolume{1, 0, image.bytes().size(), "ISO 9660"});
}

// Builds a reader and drops it again, keeping just the message of what the constructor threw. A
// volume that opens without complaint does not match the refusal text a case expects.
std::string openError(const std::vector<std::uint8_t>& bytes) {
    MemoryImageSource image(bytes);
    return errorOf([&] { open(image); });
}

std::vector<std::string> paths(const std::vector<fs::ImageFile>& files) {
    std::vector<std::string> out;
    for (const fs::ImageFile& f : files) out.push_back(f.path);
    return out;
}

// Reads the file's content through the layout the reader reports instead of trusting its segment
// numbers. A wrong offset or a wrong join order therefore shows up as wrong text.
std::string bytesOf(MemoryImageSource& image, Iso9660Reader& reader, const fs::ImageFile& file) {
    const std::vector<std::uint8_t> bytes = test::layoutBytes(image, reader.layout(file));
    return std::string(bytes.begin(), bytes.end());
}

TEST(Iso9660Volume, ProbeNeedsAPrimaryDescriptorFirstAndTheWholeFirstDescriptor) {
    IsoTestImage iso;
    MemoryImageSource image(iso.bytes);
    // The default image has its primary descriptor in sector 16, which is where the probe looks.
    EXPECT_EQ(probeIso9660(fs::VolumeSource(image, 0, iso.bytes.size(), kOutsideVolume)), "ISO 9660");
    // The count is taken before the short probe so that the check after it can prove the refusal
    // came from the length alone, without a single read.
    const std::uint64_t before = image.readCalls;
    // Sector 16 ends at 17 * 2048 = 34816, so a volume of 34815 bytes is one byte short of holding
    // the first descriptor.
    EXPECT_EQ(probeIso9660(fs::VolumeSource(image, 0, 34815, kOutsideVolume)), "");
    EXPECT_EQ(image.readCalls, before);
    IsoTestImage boot;
    // Type 0 is a boot record. It takes the first slot, which pushes the primary descriptor to
    // sector 17 and the type 255 terminator to sector 18.
    boot.descriptor(16, 0);
    boot.descriptor(17, 1);
    boot.descriptor(18, 255);
    // The primary descriptor written to sector 17 needs its own root record, so it is pointed at
    // the root directory the image already has.
    boot.setRoot(17, IsoTestImage::kRoot, 2048);
    MemoryImageSource bootImage(boot.bytes);
    EXPECT_EQ(probeIso9660(fs::VolumeSource(bootImage, 0, boot.bytes.size(), kOutsideVolume)), "");
    EXPECT_EQ(open(bootImage)->filesystemName(), "ISO 9660");  // the reader itself skips the boot record
}

TEST(Iso9660Volume, DescriptorRefusals) {
    struct Case {
        const char* what;
        // Edits a well-formed image in place before it is opened. Each case makes one kind of
        // damage, so the message can be tied to it.
        std::function<void(IsoTestImage&)> damage;
        const char* error;
    };
    // Offsets are those of the primary descriptor in sector 16: 6 is the version, 80 the volume
    // space size, 128 the logical block size and 156 the embedded root record, whose extent
    // location sits 2 bytes in. Block sizes 512 and 1024 are legal but not read here, while 4096
    // exceeds the 2048-byte sector and gets the "invalid" message instead.
    const Case cases[] = {
        {"1024-byte blocks", [](IsoTestImage& i) { core::storeLe16(i.sector(16) + 128, 1024); },
         "ISO 9660 logical block size 1024 is not supported; only 2048-byte blocks are read"},
        {"512-byte blocks", [](IsoTestImage& i) { core::storeLe16(i.sector(16) + 128, 512); },
         "ISO 9660 logical block size 512 is not supported; only 2048-byte blocks are read"},
        {"4096-byte blocks", [](IsoTestImage& i) { core::storeLe16(i.sector(16) + 128, 4096); },
         "invalid ISO 9660 logical block size"},
        {"no CD001", [](IsoTestImage& i) { i.sector(17)[1] = 'X'; },
         "ISO 9660 volume descriptor lacks the CD001 identifier"},
        {"no primary", [](IsoTestImage& i) { i.sector(16)[0] = 3; },
         "ISO 9660 volume has no Primary Volume Descriptor"},
        {"version 2", [](IsoTestImage& i) { i.sector(16)[6] = 2; }, "unsupported ISO 9660 volume descriptor version"},
        {"small volume space", [](IsoTestImage& i) { core::storeLe32(i.sector(16) + 80, 17); },
         "ISO 9660 volume space size is smaller than its descriptors"},
        {"root record length", [](IsoTestImage& i) { i.sector(16)[156] = 33; },
         "invalid ISO 9660 root directory record"},
        {"root past the volume", [](IsoTestImage& i) { core::storeLe32(i.sector(16) + 156 + 2, 64); },
         "ISO 9660 root directory lies outside the volume or exceeds 32 MiB"},
        {"root without its own record", [](IsoTestImage& i) { i.sector(IsoTestImage::kRoot)[33] = 1; },
         "ISO 9660 root directory does not begin with its own record"},
        {"no terminator in the image",
         [](IsoTestImage& i) {
             // Sectors 17 to 63 all become type 3 descriptors, so the scan for the type 255
             // terminator runs off the end of the image. The loop overwrites the root directory
             // too, yet the descriptor error is the one expected, so it has to be raised before
             // the root is read.
             for (std::uint32_t n = 17; n < 64; ++n) i.descriptor(n, 3);
         },
         "ISO 9660 volume descriptor set is truncated"},
    };
    // A new image per case keeps one case's damage out of the next.
    for (const Case& c : cases) {
        IsoTestImage iso;
        c.damage(iso);
        EXPECT_EQ(openError(iso.bytes), c.error) << c.what;
    }
}

TEST(Iso9660Volume, NamingTreeFollowsJolietEscapesAndRockRidgeEntries) {
    // A supplementary descriptor is Joliet when an escape sequence starts anywhere in 88..117.
    IsoTestImage joliet(64);
    // The supplementary descriptor takes the place of the default terminator in sector 17, so a
    // new terminator has to follow in sector 18.
    joliet.descriptor(17, 2);
    // The three bytes 25 2F 40 are the escape sequence for Joliet level 1. They are put at offset
    // 100 and not at the field's start, 88, to show that the whole field is searched.
    joliet.sector(17)[100] = 0x25;
    joliet.sector(17)[101] = 0x2F;
    joliet.sector(17)[102] = 0x40;
    joliet.descriptor(18, 255);
    // The supplementary descriptor gets its own root in sector 22, separate from the primary
    // tree's root, so the listing below shows which tree was followed.
    joliet.setRoot(17, 22, 2048);
    // Joliet identifiers are big-endian 16-bit units, so six bytes spell "ab" and a space. The
    // explicit length is needed because the literal contains zero bytes. The final space comes
    // back escaped, as "ab%20".
    joliet.directory(22, 2048, {IsoTestImage::record(30, 3, kFile, std::string("\0a\0b\0 ", 6))});
    joliet.fill(30, "abc");
    MemoryImageSource jolietImage(joliet.bytes);
    auto reader = open(jolietImage);
    EXPECT_EQ(reader->filesystemName(), "ISO 9660 (Joliet)");
    EXPECT_EQ(reader->browseNote(), "Serving Joliet names; the plain ISO 9660 tree of this disc is not shown.");
    EXPECT_EQ(paths(reader->list(reader->resolve(""))), std::vector<std::string>{"ab%20"});

    IsoTestImage other = joliet;
    // 25 2F 41 is not one of the Joliet escape sequences, so the supplementary descriptor is
    // passed over and the plain tree is served, although that descriptor still has a usable root.
    other.sector(17)[102] = 0x41;
    MemoryImageSource otherImage(other.bytes);
    EXPECT_EQ(open(otherImage)->filesystemName(), "ISO 9660");

    // Rock Ridge wins over Joliet; its names are bytes with everything outside ASCII escaped.
    IsoTestImage both = joliet;
    // The Rock Ridge entries go into the primary tree's root while the Joliet descriptor stays in
    // place, so both naming trees are on offer. The NM name replaces "A.;1", and its byte E9 is
    // shown as "%E9".
    both.rockRidgeRoot({IsoTestImage::record(30, 3, kFile, "A.;1", IsoTestImage::nmEntry("caf\xE9.txt"))});
    MemoryImageSource bothImage(both.bytes);
    reader = open(bothImage);
    EXPECT_EQ(reader->filesystemName(), "ISO 9660 (Rock Ridge)");
    EXPECT_EQ(reader->browseNote(),
              "Serving Rock Ridge names; the Joliet tree of this disc is not shown. Rock Ridge names are byte "
              "strings; bytes outside ASCII are shown as %HH.");
    EXPECT_EQ(paths(reader->list(reader->resolve(""))), std::vector<std::string>{"caf%E9.txt"});
}

TEST(Iso9660Volume, RootSuspBehindACdromXaField) {
    IsoTestImage iso;
    // The CD-ROM XA field is 14 bytes long with its "XA" signature at bytes 6 and 7. It sits in
    // the root's own record ahead of the SP entry, where SP would otherwise come first.
    std::vector<std::uint8_t> xa(14);
    xa[6] = 'X';
    xa[7] = 'A';
    iso.directory(IsoTestImage::kRoot, 2048,
                  {IsoTestImage::record(30, 0, kFile, "X.;1", IsoTestImage::nmEntry("named"))},
                  IsoTestImage::join({xa, IsoTestImage::spEntry(), IsoTestImage::entry("RR", {0x81})}));
    MemoryImageSource image(iso.bytes);
    const auto reader = open(image);
    EXPECT_TRUE(reader->hasSusp());
    // The offset equals the length of the XA field. The record of the file itself has no such
    // field before its NM entry, and its name must still be found.
    EXPECT_EQ(reader->rootSuspOffset(), 14);
    EXPECT_EQ(reader->namingTree(), kNamingRockRidge);
    EXPECT_EQ(paths(reader->list(reader->resolve(""))), std::vector<std::string>{"named"});
}

TEST(Iso9660Volume, TruncatedCaptureOpensAndItsEntriesSayWhy) {
    IsoTestImage iso(64);
    // The descriptor claims 100 sectors while the image has 64, as when a capture stopped early.
    // This is more than the volume holds but not a damaged structure, so the open must succeed.
    core::storeLe32(iso.sector(16) + 80, 100);
    // One file for each outcome: sector 30 is captured; sector 70 lies inside the declared 100 but
    // past the captured 64; 4096 bytes from sector 99 need sectors 99 and 100, one past the
    // declared end.
    iso.directory(IsoTestImage::kRoot, 2048,
                  {IsoTestImage::record(30, 5, kFile, "IN.;1"), IsoTestImage::record(70, 5, kFile, "PAST.;1"),
                   IsoTestImage::record(99, 4096, kFile, "OUT.;1")});
    MemoryImageSource image(iso.bytes);
    const auto reader = open(image);
    EXPECT_TRUE(reader->truncated());
    EXPECT_EQ(reader->browseNote(),
              "Serving plain ISO 9660 names; this disc carries no Joliet or Rock Ridge names. The volume declares 100 "
              "sectors but the capture holds 64; entries past its end are listed but not extracted.");
    const auto files = reader->list(reader->resolve(""));
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].unsupportedReason, "");
    EXPECT_EQ(files[1].unsupportedReason, "ISO 9660 extent lies beyond the end of the captured image");
    EXPECT_EQ(files[2].unsupportedReason, "ISO 9660 extent lies outside the volume space");
    // The reason shown in the listing is also the error thrown when the file is asked for, so a
    // caller that ignores the listing learns the same thing.
    EXPECT_EQ(errorOf([&] { reader->layout(files[1]); }), files[1].unsupportedReason);
    // An entry that cannot be placed makes the whole map fail instead of being left out, because a
    // map lacking its sectors would pass them off as unused.
    EXPECT_EQ(errorOf([&] { reader->allocatedRanges(); }),
              "ISO 9660 extent lies beyond the end of the captured image; its allocation is unknown, using the full "
              "sweep");
}

TEST(Iso9660Names, IdentifiersBecomeSafeEntryNames) {
    struct Case {
        std::string identifier;
        bool directory;
        bool joliet;
        const char* name;
    };
    // For plain files a version is a semicolon with one to five digits at the end: "A;B;12" loses
    // just ";12", while ";ABC", a bare ";" and the six digits of ";123456" stay in the name. One
    // final dot is dropped too. Directories keep theirs, escaped as "%2E". In the Joliet rows the
    // surrogate pair D83D DE00 joins to U+1F600, which is F0 9F 98 80 in UTF-8.
    const Case cases[] = {
        {"README.TXT;1", false, false, "README.TXT"},
        {"NOTES.", false, false, "NOTES"},
        {"DATA;ABC", false, false, "DATA;ABC"},
        {"DATA;", false, false, "DATA;"},
        {"A;B;12", false, false, "A;B"},
        {"V;123456", false, false, "V;123456"},
        {"DIR.", true, false, "DIR%2E"},
        {"CON", true, false, "%43ON"},
        {"A:B%", true, false, "A%3AB%25"},
        {"\xE9T\xC9", true, false, "%E9T%C9"},
        {std::string("\0a\0 ", 4), false, true, "a%20"},
        {std::string("\x00\xE9\x00.\x00t\x00;\x00"
                     "1",
                     10),
         false, true, "\xC3\xA9.t"},
        {std::string("\xD8\x3D\xDE\x00", 4), true, true, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isoIdentifierName(reinterpret_cast<const std::uint8_t*>(c.identifier.data()), c.identifier.size(),
                                    c.directory, c.joliet),
                  c.name)
            << c.name;
    }
    // Wraps the conversion for identifiers that must be refused. The identifier is passed by
    // length, so embedded zero bytes reach the converter.
    const auto error = [](const std::string& identifier, bool directory, bool joliet) {
        return errorOf([&] {
            isoIdentifierName(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size(), directory,
                              joliet);
        });
    };
    // Once the version is stripped nothing is left to serve as a name.
    EXPECT_EQ(error(";1", false, false), "empty ISO 9660 file identifier");
    // Joliet names are made of two-byte units, so three bytes cannot be one.
    EXPECT_EQ(error(std::string("\0a\0", 3), false, true), "ISO 9660 Joliet identifier has an odd length");
    // A high surrogate followed by a unit that is not a low surrogate.
    EXPECT_EQ(error(std::string("\xD8\x3D\x00a", 4), false, true),
              "ISO 9660 Joliet identifier contains a lone UTF-16 surrogate");
    // A low surrogate with no high one before it.
    EXPECT_EQ(error(std::string("\xDE\x00", 2), false, true),
              "ISO 9660 Joliet identifier contains a lone UTF-16 surrogate");
    // An overlong name is refused and not cut short, since two cut names could become equal. The
    // last argument supplies the tree's name for the message.
    EXPECT_EQ(errorOf([] { safeIsoName(std::string(1100, 'a'), true, "Rock Ridge"); }),
              "unrepresentable Rock Ridge name");
}

TEST(Iso9660Listing, DuplicatesAreRefusedByTheRulesOfEachTree) {
    IsoTestImage plain;
    // After the version is removed the names differ in case alone. The plain tree treats that as a
    // duplicate, and the message gives the name of the second record.
    plain.directory(IsoTestImage::kRoot, 2048,
                    {IsoTestImage::record(30, 0, kFile, "Readme;1"), IsoTestImage::record(31, 0, kFile, "README;1")});
    MemoryImageSource plainImage(plain.bytes);
    auto reader = open(plainImage);
    EXPECT_EQ(errorOf([&] { reader->list(reader->resolve("")); }), "duplicate ISO 9660 name in one directory: README");

    IsoTestImage joliet;
    joliet.descriptor(17, 2);
    // Here the escape sequence sits at the very start of the field, and its last byte, 45, selects
    // Joliet level 3.
    joliet.sector(17)[88] = 0x25;
    joliet.sector(17)[89] = 0x2F;
    joliet.sector(17)[90] = 0x45;
    joliet.descriptor(18, 255);
    joliet.setRoot(17, 22, 2048);
    joliet.directory(22, 2048,
                     {IsoTestImage::record(30, 0, kFile, std::string("\0R\0e\0a\0d\0m\0e", 12)),
                      IsoTestImage::record(31, 0, kFile, std::string("\0R\0E\0A\0D\0M\0E", 12))});
    MemoryImageSource jolietImage(joliet.bytes);
    reader = open(jolietImage);
    // The same pair of names is accepted in the Joliet tree, which tells case apart. The extra
    // parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(paths(reader->list(reader->resolve(""))), (std::vector<std::string>{"Readme", "README"}));
}

TEST(Iso9660Listing, RockRidgeLinksSparseFilesAndAssociatedFiles) {
    IsoTestImage iso;
    // A PX entry body holds four numbers, each stored in both byte orders in 8 bytes, which makes
    // 32. The mode comes first, and with just byte 1 set it reads 0xA100 in little-endian, whose
    // type bits 0xA000 mean a symbolic link.
    std::vector<std::uint8_t> linkMode(32);
    linkMode[1] = 0xA1;  // S_IFLNK | 0777 in the mode's second byte
    // The associated file, flag 0x04, must not appear in the listing. "PLAIN.;1" has no NM entry,
    // so its ISO identifier is used even in a Rock Ridge tree, without the version and the final
    // dot.
    iso.rockRidgeRoot({
        IsoTestImage::record(30, 0, kFile, "LINK.;1",
                             IsoTestImage::join({IsoTestImage::nmEntry("link"), IsoTestImage::entry("PX", linkMode)})),
        IsoTestImage::record(31, 4, kFile, "SPARSE.;1",
                             IsoTestImage::join({IsoTestImage::nmEntry("sparse"), IsoTestImage::entry("SF", {0})})),
        IsoTestImage::record(32, 4, 0x04, "ASSOC.;1"),
        IsoTestImage::record(33, 4, kFile, "PLAIN.;1"),
    });
    MemoryImageSource image(iso.bytes);
    const auto reader = open(image);
    const auto files = reader->list(reader->resolve(""));
    ASSERT_EQ(paths(files), (std::vector<std::string>{"link", "sparse", "PLAIN"}));
    EXPECT_EQ(files[0].unsupportedReason, "Rock Ridge symbolic links and special files are not extracted");
    EXPECT_EQ(files[1].unsupportedReason, "Rock Ridge sparse files are not supported");
    EXPECT_EQ(errorOf([&] { reader->layout(files[0]); }), files[0].unsupportedReason);
    // The error names the sparse file although the link is listed first: the link here has no data
    // to place, whereas a sparse file's extent does not describe its data in the ordinary way.
    EXPECT_EQ(errorOf([&] { reader->allocatedRanges(); }),
              "Rock Ridge sparse files are not supported; its allocation is unknown, using the full sweep");
}

TEST(Iso9660Listing, RecordingTimesAndRockRidgeModifyTimes) {
    IsoTestImage iso;
    // The first byte says which times follow, and 0x02 means just the modify time. The year counts
    // from 1900, so 124 is 2024, and the last byte counts quarter hours, so 4 is one hour ahead of
    // UTC.
    std::vector<std::uint8_t> tf{0x02, 124, 1, 2, 3, 4, 5, 4};  // modify time, 2024-01-02 03:04:05 +01:00
    std::vector<std::uint8_t> plainRecord = IsoTestImage::record(30, 0, kFile, "B.;1");
    // Byte 24 closes the record's recording time, which starts at byte 18, and holds its UTC
    // offset. Sixty quarter hours would be 15 hours.
    plainRecord[24] = 60;  // an offset outside -48..+52 counts as none
    iso.rockRidgeRoot({IsoTestImage::record(30, 0, kFile, "A.;1", IsoTestImage::entry("TF", tf)), plainRecord});
    MemoryImageSource image(iso.bytes);
    const auto reader = open(image);
    const auto files = reader->list(reader->resolve(""));
    ASSERT_EQ(files.size(), 2u);
    // 1704164645 is 2024-01-02 03:04:05 read as UTC. A clock one hour ahead reached that time an
    // hour earlier, hence the 3600 seconds taken off.
    EXPECT_EQ(files[0].modifiedUnix, 1704164645 - 3600);
    // Without a TF entry the time comes from the record itself, and its unusable offset is treated
    // as zero.
    EXPECT_EQ(files[1].modifiedUnix, 1704164645);
    EXPECT_EQ(reader->properties(files[1]), (fs::EntryProperties{{"modified_unix_seconds", "1704164645"}}));
}

TEST(Iso9660Layout, MultiExtentFilesJoinTheirPiecesByteExact) {
    IsoTestImage iso;
    // BIG: three extents, the first two back to back; SPLIT: two apart.
    iso.directory(IsoTestImage::kRoot, 2048,
                  {IsoTestImage::record(30, 2048, 0x80, "BIG.;1"), IsoTestImage::record(31, 2048, 0x80, "BIG.;1"),
                   IsoTestImage::record(40, 5, kFile, "BIG.;1"), IsoTestImage::record(34, 2048, 0x80, "SPLIT.;1"),
                   IsoTestImage::record(36, 3, kFile, "SPLIT.;1"), IsoTestImage::record(0, 0, kFile, "EMPTY.;1")});
    iso.fill(30, std::string(2048, 'a'));
    iso.fill(31, std::string(2048, 'b'));
    iso.fill(40, "tail!");
    iso.fill(34, std::string(2048, 'c'));
    iso.fill(36, "end");
    MemoryImageSource image(iso.bytes);
    auto reader = open(image);
    // Asked for before its folder was listed: the listing happens on the way.
    fs::ImageFile big{};
    big.path = "BIG";
    big.identity = 30;
    big.size = 4101;
    const fs::FileLayout layout = reader->layout(big);
    // Sectors 30 and 31 adjoin, so three extents become two segments: 4096 bytes from sector 30,
    // then the tail from sector 40 at file offset 4096.
    ASSERT_EQ(layout.segments.size(), 2u);
    EXPECT_EQ(layout.segments[0].imageOffset, 30u * 2048);
    EXPECT_EQ(layout.segments[0].length, 4096u);
    EXPECT_EQ(layout.segments[1].fileOffset, 4096u);
    EXPECT_EQ(bytesOf(image, *reader, big), std::string(2048, 'a') + std::string(2048, 'b') + "tail!");

    const auto files = reader->list(reader->resolve(""));
    ASSERT_EQ(paths(files), (std::vector<std::string>{"BIG", "SPLIT", "EMPTY"}));
    // Sector 35 lies between SPLIT's two pieces.
    EXPECT_FALSE(files[1].contiguous);
    const fs::FileLayout split = reader->layout(files[1]);
    ASSERT_EQ(split.segments.size(), 2u);
    EXPECT_EQ(split.segments[1].fileOffset, 2048u);
    EXPECT_EQ(bytesOf(image, *reader, files[1]), std::string(2048, 'c') + "end");
    // An empty file has nothing to read, so its extent location of 0 must not turn into a segment
    // pointing at the start of the image.
    const fs::FileLayout empty = reader->layout(files[2]);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.state, "intact");

    // Ranges come sorted, joined where they touch and rounded up to whole sectors, so the 5-byte
    // tail of BIG counts as 2048. The first covers sectors 0 to 17, meaning the system area and
    // both descriptors, and the one at sector 20 is the root directory.
    const std::vector<sources::BadRegion> ranges = reader->allocatedRanges();
    EXPECT_EQ(ranges, (std::vector<sources::BadRegion>{{0, 18 * 2048},
                                                       {20 * 2048, 2048},
                                                       {30 * 2048, 2 * 2048},
                                                       {34 * 2048, 2048},
                                                       {36 * 2048, 2048},
                                                       {40 * 2048, 2048}}));
}

TEST(Iso9660Layout, UnreadableBytesBecomeGaps) {
    IsoTestImage iso;
    iso.directory(IsoTestImage::kRoot, 2048,
                  {IsoTestImage::record(30, 4096, kFile, "HALF.;1"), IsoTestImage::record(34, 100, kFile, "GONE.;1")});
    // The second argument marks sectors 31 and 34 as unreadable: the second half of HALF, and the
    // one sector that holds GONE.
    MemoryImageSource image(iso.bytes, {{31 * 2048, 2048}, {34 * 2048, 2048}});
    const auto reader = open(image);
    const auto files = reader->list(reader->resolve(""));
    const fs::FileLayout half = reader->layout(files[0]);
    EXPECT_EQ(half.state, "partial");
    // Gaps are given in file offsets, not image offsets: sector 31 is byte 2048 of a file that
    // starts in sector 30.
    EXPECT_EQ(half.gaps, (std::vector<sources::BadRegion>{{2048, 2048}}));
    const fs::FileLayout gone = reader->layout(files[1]);
    EXPECT_EQ(gone.state, "missing");
    // The whole sector is bad, but the gap is cut to the 100 bytes the file has.
    EXPECT_EQ(gone.gaps, (std::vector<sources::BadRegion>{{0, 100}}));
}

TEST(Iso9660Listing, DamagedDirectoriesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(IsoTestImage&)> build;
        const char* error;
    };
    const Case cases[] = {
        {"record crossing a sector",
         [](IsoTestImage& i) {
             // The folder is declared as two sectors long, so the directory does not end where the
             // faulty record begins. What is wrong is the crossing of the sector boundary itself.
             i.rockRidgeRoot({IsoTestImage::record(22, 4096, kDir, "SUB", IsoTestImage::nmEntry("sub"))});
             std::vector<std::vector<std::uint8_t>> records;
             for (char c = 'A'; c < 'I'; ++c) {
                 // An identifier of 207 bytes gives a record of 33 + 207 = 240 bytes, with no
                 // padding because the total is even.
                 records.push_back(IsoTestImage::record(30, 0, kFile, std::string(1, c) + std::string(206, ';')));
             }
             i.directory(22, 4096, records);  // 68 + 8 x 240 bytes: the sector ends at 1988
             std::uint8_t* last = i.sector(22) + 1988;
             // With 66 name bytes and one of padding the record says it is 100 bytes long, but 60
             // bytes are left in the sector. Copying just those 60 keeps the second sector
             // unchanged.
             const std::vector<std::uint8_t> r = IsoTestImage::record(30, 0, kFile, std::string(66, 'Z'));
             std::copy_n(r.begin(), 60, last);
         },
         "ISO 9660 directory record is too short or crosses a sector boundary"},
        {"CE loop",
         [](IsoTestImage& i) {
             // The continuation area holds one 28-byte CE entry that points back to the same 28
             // bytes, so following it without a limit would not end.
             const auto loop = IsoTestImage::join({IsoTestImage::ceEntry(40, 0, 28)});
             std::copy(loop.begin(), loop.end(), i.sector(40));
             i.directory(22, 2048, {IsoTestImage::record(30, 0, kFile, "A.;1", IsoTestImage::ceEntry(40, 0, 28))});
         },
         "ISO 9660 continuation area limit exceeded or cyclic"},
        {"CE past the volume",
         [](IsoTestImage& i) {
             // The area starts in the volume's last sector, 63, and 100 + 2000 = 2100 bytes run 52
             // past its end.
             i.directory(22, 2048, {IsoTestImage::record(30, 0, kFile, "A.;1", IsoTestImage::ceEntry(63, 100, 2000))});
         },
         "ISO 9660 continuation area lies outside the volume"},
        {"multi-extent pieces with different names",
         [](IsoTestImage& i) {
             // The middle piece bears another name although the first and last agree, so each
             // piece has to be compared, not just the two ends.
             i.directory(22, 2048,
                         {IsoTestImage::record(30, 2048, 0x80, "A.;1"), IsoTestImage::record(31, 2048, 0x80, "B.;1"),
                          IsoTestImage::record(32, 1, kFile, "A.;1")});
         },
         "ISO 9660 multi-extent file pieces do not match"},
        {"multi-extent file without its last piece",
         [](IsoTestImage& i) { i.directory(22, 2048, {IsoTestImage::record(30, 2048, 0x80, "A.;1")}); },
         "ISO 9660 multi-extent file is not terminated"},
        {"folder past the volume space",
         [](IsoTestImage& i) {
             // Sector 22 is inside the volume, but 64 sectors from there end at sector 86.
             i.rockRidgeRoot({IsoTestImage::record(22, 64 * 2048, kDir, "SUB", IsoTestImage::nmEntry("sub"))});
         },
         "ISO 9660 extent lies outside the volume space"},
    };
    for (const Case& c : cases) {
        IsoTestImage iso;
        // Every case starts from a sound root with one folder. The build step then damages the
        // folder, or rewrites the root when the folder's own record is what must change.
        iso.rockRidgeRoot({IsoTestImage::record(22, 2048, kDir, "SUB", IsoTestImage::nmEntry("sub"))});
        c.build(iso);
        MemoryImageSource image(iso.bytes);
        // The open stands outside errorOf, so a failure here would not be taken for the expected
        // one: damage in a folder must stay unnoticed until that folder is read.
        const auto reader = open(image);
        // Looking up a name below the folder forces its records to be parsed. The file "x" does
        // not exist, but the structural error has to come before a "not found".
        EXPECT_EQ(errorOf([&] { reader->resolve("sub/x"); }), c.error) << c.what;
    }
}

TEST(Iso9660Listing, ContinuationAreasCarryNamesAndCountAsAllocated) {
    IsoTestImage iso;
    const auto area = IsoTestImage::nmEntry("continued name");
    // The NM entry is placed 100 bytes into sector 40, so both the sector and the offset of the CE
    // entry matter.
    std::copy(area.begin(), area.end(), iso.sector(40) + 100);
    iso.rockRidgeRoot({IsoTestImage::record(30, 3, kFile, "A.;1",
                                            IsoTestImage::ceEntry(40, 100, static_cast<std::uint32_t>(area.size())))});
    iso.fill(30, "abc");
    MemoryImageSource image(iso.bytes);
    const auto reader = open(image);
    EXPECT_EQ(paths(reader->list(reader->resolve(""))), std::vector<std::string>{"continued name"});
    // Sector 40 belongs to no file or directory extent. It is in the map because the CE entry uses
    // part of it, and it counts as a whole sector.
    EXPECT_EQ(reader->allocatedRanges(), (std::vector<sources::BadRegion>{
                                             {0, 18 * 2048}, {20 * 2048, 2048}, {30 * 2048, 2048}, {40 * 2048, 2048}}));
}

TEST(Iso9660Listing, PathLookupRefusals) {
    IsoTestImage iso;
    iso.directory(IsoTestImage::kRoot, 2048,
                  {IsoTestImage::record(30, 3, kFile, "A.;1"), IsoTestImage::record(22, 2048, kDir, "D")});
    iso.directory(22, 2048, {IsoTestImage::record(31, 2, kFile, "INNER.TXT;1")});
    MemoryImageSource image(iso.bytes);
    const auto reader = open(image);
    // Lookup takes the name as listed, without the ";1" of the record.
    EXPECT_EQ(reader->resolve("D/INNER.TXT").size, 2u);
    // The message names the component that is a file, not the full path that was asked for.
    EXPECT_EQ(errorOf([&] { reader->resolve("A/b"); }), "path is not a directory: A");
    EXPECT_EQ(errorOf([&] { reader->resolve("D/x"); }),
              "ISO 9660 path not found; use the spelling returned by browse: D/x");
    // Lookup is exact about case, even though the plain tree folds case when it checks for
    // duplicates.
    EXPECT_EQ(errorOf([&] { reader->resolve("d"); }),
              "ISO 9660 path not found; use the spelling returned by browse: d");
}

}  // namespace
}  // namespace ovl::fs::iso9660
