/*
 * Runs byte images through scanFilesystemSignatures and compares the findings, joined into one
 * text, with the exact report expected. The hand-built images are zero-filled buffers with a few
 * pieces of text put at chosen offsets, while the last test uses the start of volumes formatted by
 * whichever tools are installed. Because the whole text is compared, an extra finding or a changed
 * order fails a case just as a missing one does.
 */
#include "sources/filesystem_signatures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support/external_tools.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Nothing is bounds-checked and the vector is not grown, so b must already hold at + text.size()
// bytes.
void put(Bytes& b, std::size_t at, const std::string& text) { std::memcpy(b.data() + at, text.data(), text.size()); }

// Findings keep the order in which the scanner returns them; an empty result means that it found
// nothing.
std::string scanned(const Bytes& head) {
    std::string text;
    for (const auto& f : scanFilesystemSignatures(head.data(), head.size())) text += f.name + ": " + f.detail + "\n";
    return text;
}

// Pieces are written in list order, so a later one wins where two overlap. A plain literal is cut
// at its first zero byte, which is why the LUKS header with a version is passed as a std::string
// with an explicit length of 8.
Bytes with(std::size_t length, std::initializer_list<std::pair<std::size_t, std::string>> pieces) {
    Bytes b(length);
    for (const auto& [at, text] : pieces) put(b, at, text);
    return b;
}

// 131072 bytes, enough for the farthest piece placed here: the btrfs magic at 65600, which ends at
// 65608.
const std::size_t head = 128 * 1024;

// Some rows pin more than an offset. The six-byte LUKS header ends before its version field and
// reports version 0, and of two LVM labels only the one in sector 2 (1024 / 512) is named. Swap
// signatures fill the last ten bytes of a page: 8192 - 10 = 8182. The CD001 literals are split
// after the type byte because the hex escape would otherwise swallow the C and the digits that
// follow.
TEST(FilesystemSignatures, NameWhatStandsAtEachStandardOffset) {
    const std::pair<Bytes, std::string> cases[] = {
        {with(head, {{3, "NTFS    "}}), "NTFS: OEM ID 'NTFS    ' @offset 3\n"},
        {with(head, {{3, "EXFAT   "}}), "exFAT: OEM ID 'EXFAT   ' @offset 3\n"},
        {with(head, {{82, "FAT32   "}}), "FAT32: filesystem type 'FAT32   ' @offset 0x52\n"},
        {with(head, {{54, "FAT16   "}}), "FAT16: filesystem type 'FAT16   ' @offset 0x36\n"},
        {with(head, {{0, std::string("LUKS\xba\xbe\x00\x02", 8)}}), "LUKS: magic 'LUKS' @0, version=2\n"},
        {with(6, {{0, "LUKS\xba\xbe"}}), "LUKS: magic 'LUKS' @0, version=0\n"},
        {with(head, {{0, "LUKS"}}), ""},
        {with(head, {{1080, "\x53\xef"}}), "ext2/3/4: magic 0xEF53 @offset 0x438\n"},
        {with(head, {{0, "XFSB"}}), "XFS: magic 'XFSB' @offset 0\n"},
        {with(head, {{65600, "_BHRfS_M"}}), "btrfs: magic '_BHRfS_M' @offset 0x10040\n"},
        {with(head, {{1024, "H+"}}), "HFS+: magic 'H+' @offset 0x400\n"},
        {with(head, {{1024, "HX"}}), "HFSX: magic 'HX' @offset 0x400\n"},
        {with(head, {{32, "NXSB"}}), "APFS: container magic 'NXSB' @offset 32\n"},
        {with(head, {{32768,
                      "\x01"
                      "CD001"}}),
         "ISO 9660: 'CD001' @offset 0x8001\n"},
        {with(head, {{32768,
                      "\x02"
                      "CD001"}}),
         ""},
        {with(head, {{1024, "LABELONE"}, {1536, "LABELONE"}}), "LVM2 PV: 'LABELONE' @sector 2\n"},
        {with(head, {{8182, "SWAPSPACE2"}}), "Linux swap: 'SWAPSPACE2' @offset 8182 (page 8192)\n"},
        {with(head, {{65526, "SWAPSPACE2"}}), "Linux swap: 'SWAPSPACE2' @offset 65526 (page 65536)\n"},
        // A signature cut by the end of the buffer is not there.
        {with(1084, {{1080, "\x53\xef"}}), "ext2/3/4: magic 0xEF53 @offset 0x438\n"},
        {with(1081, {}), ""},
        {with(65607, {}), ""},
        {Bytes(), ""},
    };
    // The buffer length in the failure message helps only with the short buffers; rows of the full
    // length are told apart by their expected text.
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(scanned(bytes), expected) << bytes.size();
}

// The 2048-byte descriptors of sectors 16 onwards, their identifiers at byte 1.
Bytes volumeDescriptors(std::initializer_list<std::string> identifiers, std::size_t length = head) {
    Bytes b(length);
    std::size_t at = 16 * 2048;
    for (const auto& id : identifiers) {
        // Type 1 is what the ISO 9660 check accepts. The UDF identifiers keep type 0, since the
        // recognition walk skips other types for them.
        if (id == "CD001") b[at] = 1;
        put(b, at + 1, id);
        at += 2048;
    }
    return b;
}

// An NSR identifier counts only between BEA01 and TEA01, and BEA01 without one reports nothing.
// Leading CD001 descriptors are stepped over: two of them move BEA01 to sector 18, 18 * 2048 + 1 =
// 0x9001. In the length cases, 34817 + 2047 = 36864 is exactly the end of sector 17, so one byte
// less loses the whole finding.
TEST(FilesystemSignatures, FollowTheUdfRecognitionSequence) {
    const std::pair<Bytes, std::string> cases[] = {
        {volumeDescriptors({"BEA01", "NSR02", "TEA01"}),
         "UDF: volume recognition 'BEA01' @offset 0x8001, 'NSR02' @offset 0x8801\n"},
        {volumeDescriptors({"CD001", "CD001", "BEA01", "NSR03", "TEA01"}),
         "UDF: volume recognition 'BEA01' @offset 0x9001, 'NSR03' @offset 0x9801\n"
         "ISO 9660: 'CD001' @offset 0x8001\n"},
        {volumeDescriptors({"BEA01", "TEA01", "NSR02"}), ""},
        {volumeDescriptors({"NSR02", "BEA01"}), ""},
        // The buffer must hold the identifier's offset (byte 1 of sector 17) plus 2047 bytes.
        {volumeDescriptors({"BEA01", "NSR02"}, 34817 + 2046), ""},
        {volumeDescriptors({"BEA01", "NSR02"}, 34817 + 2047),
         "UDF: volume recognition 'BEA01' @offset 0x8001, 'NSR02' @offset 0x8801\n"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(scanned(bytes), expected);

    // A descriptor whose structure type is not 0 is skipped.
    Bytes typed = volumeDescriptors({"BEA01", "NSR02", "NSR03"});
    // Sector 17 holds NSR02. The walk must go on past it to NSR03 in sector 18, not end there.
    typed[17 * 2048] = 3;
    EXPECT_EQ(scanned(typed), "UDF: volume recognition 'BEA01' @offset 0x8001, 'NSR03' @offset 0x9001\n");
}

// The first 128 KiB of a volume made by the real tool.
Bytes madeBy(const std::string& command, std::uint64_t mib) {
    test::TempDir dir;
    const auto image = dir.path() / "volume.img";
    // A failed command yields an empty vector, which the caller's size assertion turns into a test
    // failure. The path is appended last, so each command must accept the image as its final
    // argument.
    if (!test::runShell("truncate -s " + std::to_string(mib) + "M " + test::shellQuote(image.string()))) return {};
    if (!test::runShell(command + " " + test::shellQuote(image.string()) + " >/dev/null 2>&1")) return {};
    auto bytes = test::readFileBytes(image);
    // The min stops resize from padding a shorter image with zeros up to the expected length.
    bytes.resize(std::min<std::size_t>(bytes.size(), head));
    return Bytes(bytes.begin(), bytes.end());
}

TEST(FilesystemSignatures, NameVolumesMadeByTheRealTools) {
    struct Case {
        // Looked up separately because the command may start with something else, as the
        // cryptsetup one does with echo.
        const char* program;
        std::string command;
        std::string expected;
    };
    // The mkswap row assumes 4096-byte memory pages, as the signature ends the first page: 4096 -
    // 10 = 4086.
    const Case cases[] = {
        {"mkfs.fat", "mkfs.fat -F 32", "FAT32: filesystem type 'FAT32   ' @offset 0x52\n"},
        {"mkfs.fat", "mkfs.fat -F 16", "FAT16: filesystem type 'FAT16   ' @offset 0x36\n"},
        {"mkfs.exfat", "mkfs.exfat", "exFAT: OEM ID 'EXFAT   ' @offset 3\n"},
        {"mkntfs", "mkntfs -F -Q", "NTFS: OEM ID 'NTFS    ' @offset 3\n"},
        {"mkfs.ext4", "mkfs.ext4 -q -F", "ext2/3/4: magic 0xEF53 @offset 0x438\n"},
        {"mkswap", "mkswap", "Linux swap: 'SWAPSPACE2' @offset 4086 (page 4096)\n"},
        {"cryptsetup",
         "echo -n secret | cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 "
         "--pbkdf-force-iterations 1000 --key-file -",
         "LUKS: magic 'LUKS' @0, version=2\n"},
    };
    for (const Case& c : cases) {
        // A missing tool only prints a line, so the test still passes when none of them is
        // installed.
        if (!test::haveProgram(c.program)) {
            std::printf("skipped: %s is not installed\n", c.program);
            continue;
        }
        const Bytes bytes = madeBy(c.command, 40);
        ASSERT_EQ(bytes.size(), head) << c.command;
        EXPECT_EQ(scanned(bytes), c.expected) << c.command;
    }
}

}  // namespace
}  // namespace ovl::sources
