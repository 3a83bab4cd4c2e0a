#include "commands/list_drives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/porcelain.h"
#include "sources/drive_enumeration.h"
#include "test_support/fake_drive_tree.h"
#include "test_support/scripted_devices.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

sources::DriveInfo drive(std::int32_t number, const char* model, const char* bus, std::uint64_t size) {
    sources::DriveInfo d;
    d.number = number;
    d.model = model;
    d.bus = bus;
    d.size = size;
    d.devicePath = "/dev/x";
    return d;
}

TEST(DriveTable, KeepsItsColumnsWhereValuesFitThem) {
    sources::DriveInfo disk = drive(2, "QEMU HARDDISK", "SATA", 1073741824);
    disk.serial = "QM00001";
    EXPECT_EQ(formatDriveTable({disk}),
              "NUM   SIZE     BUS        SERIAL               MODEL                        FLAGS\n"
              "2     1.00 GiB SATA       QM00001              QEMU HARDDISK                \n");
}

// A drive's own strings (a serial from its VPD page, a loop device's backing file) are shown with
// their control characters and stray bytes escaped: none can steer the terminal or start a line,
// and the columns are measured on what is shown.
TEST(DriveTable, EscapesControlCharactersInTheDrivesOwnStrings) {
    sources::DriveInfo usb = drive(4, "Stick\x1b[2J", "USB", 1073741824);
    usb.serial = "A1\nB2\xff";
    const sources::DriveInfo loop = drive(7, "/tmp/a\rb.img", "Virtual", 1048576);
    EXPECT_EQ(formatDriveTable({usb, loop}),
              "NUM   SIZE     BUS        SERIAL               MODEL                        FLAGS\n"
              "4     1.00 GiB USB        A1\\x0aB2\\xff         Stick\\x1b[2J                 \n"
              "7     1.00 MiB Virtual                         /tmp/a\\x0db.img              \n");
}

// Every line keeps the fixed columns; a value longer than its column is never cut and pushes
// only the rest of its own line to the right.
TEST(DriveTable, ALongerValuePushesOnlyTheRestOfItsLine) {
    sources::DriveInfo system = drive(0, "ATA Samsung SSD 860", "SATA", 500107862016);
    system.serial = "S3Z9NB0K";
    system.isSystem = true;
    system.removable = true;
    const sources::DriveInfo loop = drive(7, "/srv/images/disk.img", "FileBackedVirtual", 274877906944);
    sources::DriveInfo optical = drive(1000000, "HL-DT-ST DVD+-RW GH24NSD1 with a long name", "SATA", 0);
    optical.removable = true;
    sources::DriveInfo hung = drive(3, "(device not responding)", "", 0);
    hung.unresponsive = true;
    EXPECT_EQ(formatDriveTable({system, loop, optical, hung}),
              "NUM   SIZE     BUS        SERIAL               MODEL                        FLAGS\n"
              "0     465.76 GiB SATA       S3Z9NB0K             ATA Samsung SSD 860          SYSTEM REMOVABLE \n"
              "7     256.00 GiB FileBackedVirtual                      /srv/images/disk.img         \n"
              "1000000 0 B      SATA                            HL-DT-ST DVD+-RW GH24NSD1 with a long name "
              "REMOVABLE \n"
              "3     0 B                                      (device not responding)      NO-RESPONSE \n");
}

// Runs the listing in a forked child with standard output sent to a file, so that porcelain
// mode (process-wide) does not leak into other tests. The drives are produced in the child too:
// threads an enumeration leaves behind then belong to the process that exits.
// The file is named after the test process, which the child knows as its parent whether it was
// forked or started afresh.
std::filesystem::path listingFile(pid_t testProcess) {
    return std::filesystem::temp_directory_path() / ("ovl-listing-" + std::to_string(testProcess) + ".out");
}

std::string listingOutput(const std::function<std::vector<sources::DriveInfo>()>& produce, bool porcelain) {
    const auto out = listingFile(getpid());
    std::filesystem::remove(out);
    EXPECT_EXIT(
        {
            if (std::freopen(listingFile(getppid()).c_str(), "w", stdout) == nullptr) std::exit(1);
            if (porcelain) core::setPorcelainMode();
            writeDriveListing(produce());
            std::fflush(stdout);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    return text.str();
}

std::string listingOutput(const std::vector<sources::DriveInfo>& drives, bool porcelain) {
    return listingOutput([&] { return drives; }, porcelain);
}

TEST(DriveListingDeathTest, WritesOneDriveEventPerDriveInPorcelainMode) {
    sources::DriveInfo ssd = drive(0, "NVMe disk", "NVMe", 512110190592);
    ssd.serial = "S1";
    ssd.mediaKind = sources::MediaKind::solidState;
    ssd.sectorSize = 4096;
    ssd.isSystem = true;
    sources::DriveInfo hung = drive(1, "(device not responding)", "", 0);
    hung.unresponsive = true;
    const std::string flash =
        "Flash memory keeps its contents only while it is powered from time to time. A consumer SSD, memory card "
        "or USB stick left unplugged can lose data within one to three years, sooner if it was heavily used or "
        "stored somewhere warm. Read it this year rather than later.";
    EXPECT_EQ(listingOutput({ssd, hung}, true),
              "{\"e\":\"drive\",\"number\":0,\"model\":\"NVMe disk\",\"serial\":\"S1\",\"bus\":\"NVMe\","
              "\"size_bytes\":512110190592,\"sector_size\":4096,\"removable\":false,\"is_system_drive\":true,"
              "\"unresponsive\":false,\"media\":\"solid-state\",\"retention_advice\":\"" +
                  flash +
                  "\",\"notes\":[\"system drive: live imaging may not be application-consistent; use "
                  "--allow-system-drive only intentionally\",\"" +
                  flash +
                  "\",\"BitLocker, dynamic disks, and unsupported filesystems are preserved as raw bytes; "
                  "mounting/indexing may require unlocking/importing them first (for example cryptsetup for "
                  "BitLocker, ldmtool for dynamic disks) or another OS/tool\"]}\n"
                  "{\"e\":\"drive\",\"number\":1,\"model\":\"(device not responding)\",\"serial\":\"\",\"bus\":\"\","
                  "\"size_bytes\":0,\"sector_size\":512,\"removable\":false,\"is_system_drive\":false,"
                  "\"unresponsive\":true,\"media\":\"unknown\",\"retention_advice\":\"\",\"notes\":[\"device did "
                  "not answer queries within the enumeration deadline; power-cycle or reconnect it before use "
                  "\u2014 nothing reported for it is reliable\"]}\n");
    EXPECT_EQ(listingOutput(std::vector<sources::DriveInfo>{}, true), "");
    EXPECT_EQ(listingOutput(std::vector<sources::DriveInfo>{}, false), "(no drives found)\n");
}

TEST(DriveListingDeathTest, AHungDriveIsListedAsNotRespondingWithinTheDeadline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::FakeDriveTree tree;
    tree.addDisk({"sda", "virtual/sda", "8:0", 2048, 512, false, true});
    tree.addDisk({"sdb", "virtual/sdb", "8:16", 2048, 512, false, true});
    tree.setMounts(test::mountLine(1, "8:0", "/", "ext4", "/dev/sda"));
    const auto produce = [&] {
        auto devices = std::make_shared<test::ScriptedDevices>();
        devices->addDevice(tree.roots().dev / "sda", std::string(2048 * 512, '\0'));
        devices->hangOpen(tree.roots().dev / "sdb");
        sources::DriveEnumerationSettings settings;
        settings.roots = tree.roots();
        settings.devices = devices;
        settings.deadline = std::chrono::milliseconds(200);
        settings.grace = std::chrono::milliseconds(20);
        const auto drives = sources::enumerateDrives(settings);
        // The listing is written while the probe is still blocked in its open.
        if (!devices->openIsBlocked()) std::exit(2);
        return drives;
    };
    EXPECT_EQ(listingOutput(produce, false),
              "NUM   SIZE     BUS        SERIAL               MODEL                        FLAGS\n"
              "0     1.00 MiB SCSI                                                         SYSTEM \n"
              "1     0 B                                      (device not responding)      NO-RESPONSE \n");
}

}  // namespace
}  // namespace ovl::commands
