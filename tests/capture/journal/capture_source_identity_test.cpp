#include "capture/journal/capture_source_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/digest.h"
#include "sources/capture_source.h"
#include "sources/drive_info.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919u + i / 251u) & 0xFF);
    return s;
}

fs::path writeImage(const fs::path& dir, const std::string& bytes) {
    const fs::path path = dir / "disk.img";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string sha(const std::string& s) { return core::sha256Hex(s.data(), s.size()); }

TEST(CaptureSourceIdentity, SamplesTheFirstAndLastWholeSectors) {
    test::TempDir tmp;
    {
        // An image file whose size is not a whole number of sectors is still sampled.
        const std::string bytes = pattern(1000);
        const sources::DriveInfo image = sources::selectImageFileSource(writeImage(tmp.path(), bytes));
        const CaptureSourceIdentity id = captureSourceIdentity(image);
        EXPECT_EQ(id.drive_number, -1);
        EXPECT_EQ(id.bus_type, "ImageFile");
        EXPECT_EQ(id.device_path, image.devicePath.string());
        EXPECT_EQ(id.model, "disk.img");
        EXPECT_EQ(id.size_bytes, 1000u);
        EXPECT_EQ(id.sector_size, 512u);
        EXPECT_EQ(id.first_sample_sha256, sha(bytes.substr(0, 512)));
        EXPECT_EQ(id.last_sample_sha256, sha(bytes.substr(488, 512)));
    }
    {
        const std::string bytes = pattern(1 << 20);
        const sources::DriveInfo image = sources::selectImageFileSource(writeImage(tmp.path(), bytes));
        const CaptureSourceIdentity id = captureSourceIdentity(image);
        EXPECT_EQ(id.first_sample_sha256, sha(bytes.substr(0, 65536)));
        EXPECT_EQ(id.last_sample_sha256, sha(bytes.substr((1 << 20) - 65536)));
    }
    {
        // A drive of an odd size is not sampled at all (nothing is opened).
        sources::DriveInfo drive;
        drive.number = 4;
        drive.devicePath = "/dev/nonexistent-ovl-drive";
        drive.bus = "usb";
        drive.size = 1000;
        drive.sectorSize = 512;
        testing::internal::CaptureStderr();
        const CaptureSourceIdentity id = captureSourceIdentity(drive);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(id, identityFromDrive(drive));
        EXPECT_TRUE(id.first_sample_sha256.empty() && id.last_sample_sha256.empty());
    }
    {
        // A drive is read through the capture's raw reader (a regular file stands in for it).
        const std::string bytes = pattern(1 << 20);
        sources::DriveInfo drive;
        drive.number = 3;
        drive.devicePath = writeImage(tmp.path(), bytes);
        drive.bus = "usb";
        drive.size = 1 << 20;
        drive.sectorSize = 512;
        testing::internal::CaptureStderr();
        const CaptureSourceIdentity id = captureSourceIdentity(drive);
        const std::string err = testing::internal::GetCapturedStderr();
        if (id.first_sample_sha256.empty()) GTEST_SKIP() << "skipped: direct reads of a file fail here: " << err;
        EXPECT_EQ(id.drive_number, 3);
        EXPECT_EQ(id.first_sample_sha256, sha(bytes.substr(0, 65536)));
        EXPECT_EQ(id.last_sample_sha256, sha(bytes.substr((1 << 20) - 65536)));
    }
}

TEST(CaptureSourceIdentity, UnreadableSamplesLeaveEmptyFingerprintsAndWarnings) {
    test::TempDir tmp;
    const std::string bytes = pattern(1 << 20);
    sources::DriveInfo image = sources::selectImageFileSource(writeImage(tmp.path(), bytes));
    {
        // The file is shorter than its record: the last sample is missing.
        fs::resize_file(image.devicePath, 100000);
        testing::internal::CaptureStderr();
        const CaptureSourceIdentity id = captureSourceIdentity(image);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(id.first_sample_sha256, sha(bytes.substr(0, 65536)));
        EXPECT_EQ(id.last_sample_sha256, "");
        EXPECT_NE(err.find("WARN  Source last identity sample was unavailable; resume matching will rely on the "
                           "remaining recorded identity fields\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("first identity sample"), std::string::npos);
    }
    {
        // A record made by hand opens its path, which now leads nowhere (one chosen by
        // selectImageFileSource reads the file it opened then).
        image.imageFile.reset();
        fs::remove(image.devicePath);
        testing::internal::CaptureStderr();
        const CaptureSourceIdentity id = captureSourceIdentity(image);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(id.first_sample_sha256.empty() && id.last_sample_sha256.empty());
        EXPECT_NE(err.find("WARN  Could not capture source identity samples for PhysicalDrive-1 at " +
                           image.devicePath.string() + ": "),
                  std::string::npos)
            << err;
    }
}

// A cancel while a sample will not come (a hanging drive holds it for its whole timeout) ends the
// command with the cancel's own words; it is no unavailable sample to warn about and go on from.
// This process's memory file fails at offset 0 with EIO, as a failing drive does.
TEST(CaptureSourceIdentityDeathTest, ACancelWhileASampleFailsEndsTheCommand) {
    test::TempDir tmp;
    sources::DriveInfo image = sources::selectImageFileSource(writeImage(tmp.path(), pattern(1 << 20)));
    image.imageFile.reset();  // a record made by hand reads its path
    image.devicePath = "/proc/self/mem";
    EXPECT_EXIT(
        {
            core::setControlDirectory(tmp.path());
            std::ofstream(tmp.path() / "cancel") << "";
            try {
                captureSourceIdentity(image);
            } catch (const CancelledError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(4);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(4), "^cancelled by user during the source identity samples\n$");
}

// Only a fingerprint that the source's own bytes give tells it apart: a blank sample's is known
// to anyone who knows the source's size, and so is the absence of one.
TEST(CaptureSourceIdentity, ABlankSampleIsNoFingerprintOfTheContent) {
    const auto blank = [](std::size_t length) { return sha(std::string(length, '\0')); };
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint32_t sector;
        const char* bus;
        std::string first;
        std::string last;
        bool telling;
    };
    const Case cases[] = {
        {"none recorded", 1 << 20, 512, "usb", "", "", false},
        {"both blank", 1 << 20, 512, "usb", blank(65536), blank(65536), false},
        {"one blank, the other missing", 1 << 20, 512, "usb", "", blank(65536), false},
        {"one blank, one of content", 1 << 20, 512, "usb", blank(65536), sha(pattern(65536)), true},
        {"the first of content", 1 << 20, 512, "usb", sha(pattern(65536)), "", true},
        {"blank samples of a small drive are its whole sectors", 3072, 1024, "usb", blank(3072), blank(3072), false},
        {"... a blank sample of another length is no blank one there", 3072, 1024, "usb", blank(65536), "", true},
        {"an image file of an odd size is sampled in whole sectors", 1000, 512, "ImageFile", blank(512), "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CaptureSourceIdentity id;
        id.size_bytes = k.size;
        id.sector_size = k.sector;
        id.bus_type = k.bus;
        id.first_sample_sha256 = k.first;
        id.last_sample_sha256 = k.last;
        EXPECT_EQ(hasContentFingerprint(id), k.telling);
    }
    EXPECT_EQ(identitySampleLength(1 << 20, 512, false), 65536u);
    EXPECT_EQ(identitySampleLength(1000, 512, false), 0u);
    EXPECT_EQ(identitySampleLength(1000, 512, true), 512u);
    EXPECT_EQ(identitySampleLength(0, 512, true), 0u);
}

}  // namespace
}  // namespace ovl::capture

// Drive records for tests whose translation units include the journal's records and so cannot
// include the drive record's header (see capture_source_identity.h).
namespace ovl::test {

const sources::DriveInfo& imageSourceFor(const std::filesystem::path& file) {
    static std::deque<sources::DriveInfo> kept;
    return kept.emplace_back(sources::selectImageFileSource(file));
}

const sources::DriveInfo& driveSourceFor(std::int32_t number, const std::filesystem::path& device, std::uint64_t size) {
    static std::deque<sources::DriveInfo> kept;
    sources::DriveInfo& d = kept.emplace_back();
    d.number = number;
    d.devicePath = device;
    d.bus = "usb";
    d.model = "Disk";
    d.size = size;
    d.sectorSize = 512;
    return d;
}

}  // namespace ovl::test
