/*
 * Runs the inspection report, the zero-fill sampler and the head and tail readers against sparse
 * files that play the part of drives. TestDrive logs the offset and length of a read and then
 * passes it to a FileBlockSource, so a test can check both the report's text and the alignment of
 * the requests behind it. infoFor takes size and sector size from the same drive, which keeps the
 * report's heading in step with the data being read.
 */
#include "sources/drive_inspection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sources/file_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A drive made of a sparse file with a few bytes set, whose reads are logged.
class TestDrive final : public BlockSource {
public:
    TestDrive(std::uint64_t size, std::uint32_t sector, std::vector<std::pair<std::uint64_t, std::string>> bytes = {}) {
        {
            // Opening the stream creates an empty file, and seeking past its end before a write
            // leaves a gap that reads as zeros. The inner block closes the stream, so the bytes
            // are on file before the resize.
            std::ofstream f(dir_.path() / "disk.img", std::ios::binary);
            for (const auto& [at, text] : bytes) {
                f.seekp(static_cast<std::streamoff>(at));
                f.write(text.data(), static_cast<std::streamsize>(text.size()));
            }
        }
        // Sets the exact size after the writes: it extends the file with zeros, and would cut off
        // bytes placed beyond `size`.
        std::filesystem::resize_file(dir_.path() / "disk.img", size);
        file_ = std::make_unique<FileBlockSource>(dir_.path() / "disk.img", sector, size);
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // (offset, length)

    std::uint64_t read(void* buffer, std::uint64_t length) override {
        // The position is taken before the read, because the read moves it.
        reads.emplace_back(file_->position(), length);
        return file_->read(buffer, length);
    }
    ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t timeoutMs) override {
        reads.emplace_back(offset, length);
        return file_->readAt(offset, buffer, length, timeoutMs);
    }
    void seekTo(std::uint64_t offset) override { file_->seekTo(offset); }
    std::uint64_t position() const override { return file_->position(); }
    std::uint64_t size() const override { return file_->size(); }
    std::uint32_t sectorSize() const override { return file_->sectorSize(); }
    const std::vector<BadRegion>& badRegions() const override { return file_->badRegions(); }
    std::uint64_t zeroFilledBytes() const override { return file_->zeroFilledBytes(); }

private:
    // Declared before file_, so it is destroyed after it: the image is released before its folder
    // goes.
    test::TempDir dir_;
    std::unique_ptr<FileBlockSource> file_;
};

DriveInfo infoFor(const BlockSource& drive) {
    DriveInfo info;
    info.number = 3;
    info.model = "Test Disk";
    info.serial = "SN-1";
    info.bus = "FileBackedVirtual";
    info.size = drive.size();
    info.sectorSize = drive.sectorSize();
    return info;
}

// One row of 16 bytes, followed by the line break and the indent of the next row; four of them
// cover the 64 bytes shown.
std::string zeroRow() { return "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n  "; }

TEST(DriveInspection, ABlankDriveIsReportedAsEssentiallyZero) {
    TestDrive drive(4 * MiB, 512);
    const std::string report = buildInspectionReport(infoFor(drive), drive, 8, false);
    const std::string expectedHead =
        "\n=== Drive Inspection ===\n\n"
        "Drive:   PhysicalDrive3\n"
        "Model:   Test Disk\n"
        "Serial:  SN-1\n"
        "Bus:     FileBackedVirtual\n"
        "Size:    4.00 MiB (4194304 bytes)\n"
        "Sector:  512 bytes\n"
        "\n"
        "Read 131072 bytes from head of device.\n\n"
        "--- Partition table ---\n"
        "  No MBR signature (0x55AA) and no GPT header.\n"
        "  Drive has no recognizable partition table.\n"
        "\n--- Filesystem signatures (whole-disk scan) ---\n"
        "  None detected at standard offsets.\n"
        "\n--- Sector 0, bytes 0..63 ---\n  " +
        zeroRow() + zeroRow() + zeroRow() + zeroRow() + "\n  \"" + std::string(64, '.') + "\"\n\n" +
        "Zero-fill ratio in first 4 KiB: 100.0%\n"
        "Drive head is essentially zero — likely blank, TRIMed, or freshly secure-erased.\n"
        "\n--- Spot-check: 8 samples of 128 KiB across the device ---\n";
    ASSERT_EQ(report.substr(0, expectedHead.size()), expectedHead);
    // Eight samples split the drive into nine parts, so the first starts at a ninth of 4 MiB,
    // rounded down to 465920, which is 455 * 1024.
    EXPECT_NE(report.find("  offset=465920         (455.00 KiB)  zero=100.00% [ALL ZERO]\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("Spot-check summary: 8/8 samples fully zero.\n"
                          "The drive head and all sampled regions appear zero-filled. Unsampled regions may still "
                          "contain data; this result alone is not enough to skip archiving.\n"),
              std::string::npos);
}

TEST(DriveInspection, OneNonZeroByteInASampleIsReported) {
    // 4 MiB / 9 = 466033.7, rounded down to a sector: the first sample starts at 465920.
    TestDrive drive(4 * MiB, 512, {{465920 + 100, "x"}});
    const std::string report = buildInspectionReport(infoFor(drive), drive, 8, false);
    // One byte in 131072 leaves 99.9992% zeros, which prints as 100.00%. The label must therefore
    // come from the bytes themselves and not from the rounded ratio.
    EXPECT_NE(report.find("  offset=465920         (455.00 KiB)  zero=100.00% [NON-ZERO DATA]\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("Spot-check summary: 7/8 samples fully zero.\n"
                          "Drive contains non-zero data beyond the head — archive it if contents matter.\n"),
              std::string::npos);
}

TEST(DriveInspection, SamplesStayInsideTheDriveAndWholeSectors) {
    // The size is 1052672 bytes, or 257 sectors of 4096. A thousand samples of 128 KiB must
    // overlap here, which is allowed.
    TestDrive drive(1 * MiB + 4096, 4096);
    const auto samples = spotCheckZeroFill(drive, 1000);
    ASSERT_EQ(samples.size(), 1000u);
    for (const auto& s : samples) {
        EXPECT_EQ(s.offset % 4096, 0u);
        EXPECT_LE(s.offset + 128 * KiB, drive.size());
        EXPECT_EQ(s.bytesRead, 128 * KiB);
    }
    // An even spread would put the last sample near 1051620, too close to the end for 128 KiB, so
    // it is pulled back to 921600, which is sector 225.
    EXPECT_EQ(samples.back().offset, drive.size() - 128 * KiB);

    // A drive of exactly one sample's length gets no samples. The heading still names the four
    // requested, while the summary counts those taken.
    TestDrive small(128 * KiB, 512);
    EXPECT_TRUE(spotCheckZeroFill(small, 4).empty());
    const std::string report = buildInspectionReport(infoFor(small), small, 4, false);
    EXPECT_NE(report.find("--- Spot-check: 4 samples of 128 KiB across the device ---\n"
                          "Spot-check summary: 0/0 samples fully zero.\n"),
              std::string::npos)
        << report;
    EXPECT_TRUE(spotCheckZeroFill(drive, 0).empty());
    EXPECT_TRUE(spotCheckZeroFill(drive, -2).empty());
}

TEST(DriveInspection, ReadsWholeSectorsOfLargeSectorDrives) {
    // A GPT on a 4096-byte-sector drive whose sector 0 lacks the MBR signature.
    TestDrive drive(8 * MiB + 4096 * 3, 4096, {{4096, "EFI PART"}});
    const std::string report = buildInspectionReport(infoFor(drive), drive, 2, true);
    // With 4096-byte sectors LBA 1 starts at byte 4096, where the magic was put. The remaining
    // header bytes are zero, hence the zero entry count, size and LBA.
    EXPECT_NE(report.find("  GPT header present at LBA 1 ('EFI PART' magic)\n"
                          "  WARN: GPT present but no protective MBR signature\n"
                          "  GPT: 0 entries, entrySize=0, entriesLBA=0\n"),
              std::string::npos)
        << report;
    // The log holds the requests of the whole report: head, samples and tail.
    for (const auto& [offset, length] : drive.reads) {
        EXPECT_EQ(offset % 4096, 0u);
        EXPECT_EQ(length % 4096, 0u);
    }
    // The drive has 8400896 bytes; less 1048576 that gives 7352320, which is already a multiple of
    // 4096 (sector 1795).
    EXPECT_NE(report.find("\n--- Tail inspection (last 1 MiB) ---\n"
                          "Read 1048576 bytes from tail (disk offset 7352320 onwards).\n\n"
                          "Windows LDM scan (dynamic disk private region):\n"
                          "  PRIVHEAD copies found: 0\n"),
              std::string::npos)
        << report;
}

TEST(DriveInspection, TheTailOfASmallDriveIsTheWholeDrive) {
    TestDrive drive(64 * KiB, 512, {{64 * KiB - 512, "PRIVHEAD"}});
    // The length is capped at the drive's size, so the tail of this 64 KiB drive starts at offset
    // 0 and overlaps the head completely.
    const InspectionBytes tail = readInspectTail(drive, std::min(drive.size(), inspectTailBytes));
    EXPECT_EQ(tail.diskOffset, 0u);
    EXPECT_EQ(tail.bytes.size(), 64 * KiB);
    const InspectionBytes head = readInspectHead(drive);
    EXPECT_EQ(head.bytes.size(), 64 * KiB);
    const std::string report = buildInspectionReport(infoFor(drive), drive, 0, true);
    // 65536 - 512 = 65024. The 512 bytes left to the end are about 0.0005 MiB and print as 0.00.
    EXPECT_NE(report.find("  First PRIVHEAD at disk offset 65024 (0.00 MiB from end)\n"), std::string::npos);
    // Zero samples requested leave out the whole section, unlike a drive too small to sample,
    // which still gets a heading and a 0/0 summary.
    EXPECT_EQ(report.find("Spot-check"), std::string::npos);
}

TEST(DriveInspection, ASignatureOrTableKeepsTheBlankSentenceAway) {
    TestDrive fat(4 * MiB, 512, {{82, "FAT32   "}, {510, "\x55\xaa"}});
    const std::string report = buildInspectionReport(infoFor(fat), fat, 0, false);
    EXPECT_NE(report.find("  FAT32        filesystem type 'FAT32   ' @offset 0x52\n"), std::string::npos) << report;
    // Eight bytes of text, whose spaces are not zero bytes, and two of signature make 10 non-zero
    // bytes: 4086 / 4096 = 99.76%, printed as 99.8%.
    EXPECT_NE(report.find("Zero-fill ratio in first 4 KiB: 99.8%\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("essentially zero"), std::string::npos);
}

}  // namespace
}  // namespace ovl::sources
