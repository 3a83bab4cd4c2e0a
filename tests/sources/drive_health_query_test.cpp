/*
 * Checks how a drive number becomes one health snapshot that holds an ATA SMART result and an NVMe
 * health log result. The fixture tests follow one path: script the fake device's answers or open
 * errors, run the query on a made-up device tree, then compare the snapshot with the opens,
 * commands and closes the device recorded. The two results have separate statuses but share one
 * open handle, so a failed open decides both, while a failed command decides only its own side.
 * Two plain tests pin the errno mapping and the failure text that the details are built from. The
 * last test needs root and uses a real loop device in place of the scripted one.
 */
#include "sources/drive_health_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/system_failure.h"
#include "test_support/fake_drive_tree.h"
#include "test_support/scripted_health_device.h"
#include "test_support/temp_dir.h"

namespace ovl::sources {
namespace {

using platform::HealthDeviceAccess;
using test::ScriptedHealthDevice;

// These names open the expected detail strings, so they must match the text the query produces
// character for character.
const char* const ataOperation = "IOCTL_STORAGE_PREDICT_FAILURE";
const char* const nvmeOperation = "IOCTL_STORAGE_QUERY_PROPERTY(NVMe health log)";

// Gives each test a tree with the single disk sda, which the query reaches as drive 0, and a
// scripted device with no answers set.
class DriveHealthQuery : public testing::Test {
protected:
    void SetUp() override {
        tree_.addDisk(
            {"sda", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "8:0", 2048, 512, false, true, "scsi"});
        devices_ = std::make_shared<ScriptedHealthDevice>();
        settings_.roots = tree_.roots();
        settings_.devices = devices_;
    }

    // Reads settings_ at the time of the call, so a test that replaces devices_ must also assign
    // settings_.devices first, or the query keeps using the previous device.
    HealthSnapshot query(std::uint32_t number, std::int32_t timeoutMs = 5000) {
        return queryDriveHealth(number, timeoutMs, settings_);
    }

    std::string devicePath() const { return (tree_.roots().dev / "sda").string(); }

    // The defaults 0x4F and 0xC2 are the register values with which SMART RETURN STATUS reports a
    // healthy drive; 0xF4 and 0x2C report an exceeded threshold. The answers are keyed by SMART
    // subcommand: 0xDA for the status, 0xD0 for the data page.
    void answerAsSataDisk(std::uint8_t lbaMid = 0x4F, std::uint8_t lbaHigh = 0xC2) {
        devices_->scsiAnswers[0xDA] = test::smartStatusAnswer(lbaMid, lbaHigh);
        ScriptedHealthDevice::ScsiAnswer page;
        // The raw value is stored low byte first, so attribute 9 with bytes 0x10, 0x27 reads as
        // 0x2710, which is 10000.
        page.data = test::smartPage(
            0x10, {{0, 5, 0x33, 100, 100, {0, 0, 0, 0, 0, 0}}, {1, 9, 0x32, 97, 97, {0x10, 0x27, 0, 0, 0, 0}}});
        devices_->scsiAnswers[0xD0] = page;
    }

    test::FakeDriveTree tree_;
    // Shared with settings_, so the recorded calls can still be read here after the query has
    // returned.
    std::shared_ptr<ScriptedHealthDevice> devices_;
    DriveHealthQuerySettings settings_;
};

// The optical and floppy ranges hold 64 numbers each, from 1000000 and from 2000000, so offset 63
// is the last one inside and 64 is already invalid. For disks, 65535 is the highest number that
// still gets as far as a lookup and fails with errno 2; 65536 is rejected as invalid.
TEST_F(DriveHealthQuery, NumbersThatNameNoDiskAreAnsweredWithoutOpeningADevice) {
    struct Case {
        std::uint32_t number;
        HealthQueryStatus status;
        std::string detail;
    };
    const std::string optical = "SMART health is not available for optical or floppy media";
    const Case cases[] = {
        {1000000, HealthQueryStatus::unsupported, optical},
        {1000063, HealthQueryStatus::unsupported, optical},
        {2000000, HealthQueryStatus::unsupported, optical},
        {2000063, HealthQueryStatus::unsupported, optical},
        {1000064, HealthQueryStatus::ioError, "invalid physical drive number"},
        {2000064, HealthQueryStatus::ioError, "invalid physical drive number"},
        {65536, HealthQueryStatus::ioError, "invalid physical drive number"},
        {4294967295u, HealthQueryStatus::ioError, "invalid physical drive number"},
        {5, HealthQueryStatus::ioError, "opening drive 5 failed (errno 2): No such file or directory"},
        {65535, HealthQueryStatus::ioError, "opening drive 65535 failed (errno 2): No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const auto s = query(c.number);
        // The snapshot stores the number as signed, so 4294967295 is expected back as -1.
        EXPECT_EQ(s.driveNumber, static_cast<std::int32_t>(c.number));
        // Only the length is compared, because the capture time differs from run to run.
        EXPECT_EQ(s.capturedUtc.size(), 20u);
        EXPECT_EQ(s.ataQueryStatus, c.status);
        EXPECT_EQ(s.nvmeQueryStatus, c.status);
        EXPECT_EQ(s.ataStatusDetail, c.detail);
        EXPECT_EQ(s.nvmeStatusDetail, c.detail);
        EXPECT_FALSE(s.predictFailureKnown || s.ataSmartDataPresent || s.nvmeHealthLogPresent);
    }
    // The same device served the whole loop, so one check covers all the cases.
    EXPECT_TRUE(devices_->opens.empty());
}

TEST_F(DriveHealthQuery, ASataDiskAnswersSmartAndRefusesNvme) {
    answerAsSataDisk();
    const auto s = query(0, 5000);
    // An assertion that stops the test is needed here, since the next lines index into the vector.
    ASSERT_EQ(devices_->opens.size(), 1u);
    EXPECT_EQ(devices_->opens[0].first, devicePath());
    EXPECT_EQ(devices_->opens[0].second, HealthDeviceAccess::read);

    EXPECT_EQ(s.ataQueryStatus, HealthQueryStatus::available);
    EXPECT_EQ(s.ataStatusDetail, "IOCTL_STORAGE_PREDICT_FAILURE returned an ATA/vendor SMART page");
    EXPECT_TRUE(s.predictFailureKnown);
    EXPECT_FALSE(s.predictFailure);
    EXPECT_TRUE(s.ataSmartDataPresent);
    EXPECT_EQ(s.ataSmartRevision, 0x10);
    ASSERT_EQ(s.smartAttributes.size(), 2u);
    EXPECT_EQ(s.smartAttributes[1].id, 9);
    EXPECT_EQ(s.smartAttributes[1].rawValue, 10000u);
    const auto page = test::smartPage(
        0x10, {{0, 5, 0x33, 100, 100, {0, 0, 0, 0, 0, 0}}, {1, 9, 0x32, 97, 97, {0x10, 0x27, 0, 0, 0, 0}}});
    // This form of std::equal takes its length from the first range only, so ataSmartData must be
    // at least as long as the page.
    EXPECT_TRUE(std::equal(page.begin(), page.end(), s.ataSmartData.begin()));

    EXPECT_EQ(s.nvmeQueryStatus, HealthQueryStatus::unsupported);
    // No NVMe answer was scripted, and the device then fails the command with errno 25, ENOTTY,
    // which counts as unsupported.
    EXPECT_EQ(s.nvmeStatusDetail, std::string(nvmeOperation) + " failed (errno 25): Inappropriate ioctl for device");
    EXPECT_FALSE(s.nvmeHealthLogPresent);

    // Both commands ran with the caller's timeout on the one handle, which was closed.
    ASSERT_EQ(devices_->scsiCalls.size(), 2u);
    for (const auto& call : devices_->scsiCalls) {
        EXPECT_EQ(call.timeoutMs, 5000u);
        EXPECT_EQ(call.handle, 11);
    }
    // Byte 4 of the 16-byte ATA pass-through block holds the SMART subcommand. The status comes
    // first and moves no data, as its result is returned in registers; the 512-byte page follows.
    EXPECT_EQ(devices_->scsiCalls[0].cdb[4], 0xDA);
    EXPECT_EQ(devices_->scsiCalls[0].dataLength, 0u);
    EXPECT_EQ(devices_->scsiCalls[1].cdb[4], 0xD0);
    EXPECT_EQ(devices_->scsiCalls[1].dataLength, 512u);
    ASSERT_EQ(devices_->nvmeCalls.size(), 1u);
    EXPECT_EQ(devices_->closes, std::vector<int>{11});
}

TEST_F(DriveHealthQuery, ADriveThatPredictsItsFailureSaysSo) {
    // The exceeded-threshold signature is still a complete answer: the query is available and the
    // prediction is known, only its value changes.
    answerAsSataDisk(0xF4, 0x2C);
    const auto s = query(0);
    EXPECT_EQ(s.ataQueryStatus, HealthQueryStatus::available);
    EXPECT_TRUE(s.predictFailureKnown);
    EXPECT_TRUE(s.predictFailure);
}

TEST_F(DriveHealthQuery, AnNvmeDiskAnswersTheHealthLogAndRefusesSmart) {
    ScriptedHealthDevice::NvmeAnswer answer;
    answer.data = test::nvmeHealthLogFixture();
    devices_->nvmeAnswer = answer;
    const auto s = query(0, 1234);
    EXPECT_EQ(s.ataQueryStatus, HealthQueryStatus::unsupported);
    EXPECT_EQ(s.ataStatusDetail, std::string(ataOperation) + " failed (errno 25): Inappropriate ioctl for device");
    EXPECT_FALSE(s.predictFailureKnown);
    EXPECT_TRUE(s.smartAttributes.empty());

    EXPECT_EQ(s.nvmeQueryStatus, HealthQueryStatus::available);
    EXPECT_EQ(s.nvmeStatusDetail, "standardized NVMe SMART / Health Information log page 02h");
    EXPECT_TRUE(s.nvmeHealthLogPresent);
    EXPECT_TRUE(std::equal(answer.data.begin(), answer.data.end(), s.nvmeHealthLog.begin()));
    EXPECT_EQ(s.nvmeCriticalWarning, 0x04);
    EXPECT_EQ(s.nvmePercentageUsed, 7);

    ASSERT_EQ(devices_->nvmeCalls.size(), 1u);
    // In cdw10 the low byte 0x02 is the log page and 0x7F is a zero-based dword count: 127 + 1 =
    // 128 dwords, times 4 bytes gives the 512 bytes expected as dataLength.
    const auto& call = devices_->nvmeCalls[0];
    EXPECT_EQ(call.command.opcode, 0x02);              // Get Log Page
    EXPECT_EQ(call.command.namespaceId, 0xFFFFFFFFu);  // the controller's log
    EXPECT_EQ(call.command.cdw10, 0x007F0002u);        // 128 dwords of log 02h
    EXPECT_EQ(call.dataLength, 512u);
    EXPECT_EQ(call.timeoutMs, 1234u);
}

// The refused first open still uses up handle number 11, so the second open yields 12. Both the
// ATA and the NVMe commands must run on 12, and only 12 is closed, because the first open gave no
// handle.
TEST_F(DriveHealthQuery, AnAccessDeniedOpenIsRetriedForQueriesOnly) {
    devices_->failOpen(HealthDeviceAccess::read, EACCES);
    answerAsSataDisk();
    const auto s = query(0);
    ASSERT_EQ(devices_->opens.size(), 2u);
    EXPECT_EQ(devices_->opens[1].second, HealthDeviceAccess::queryOnly);
    EXPECT_EQ(s.ataQueryStatus, HealthQueryStatus::available);
    for (const auto& call : devices_->scsiCalls) EXPECT_EQ(call.handle, 12);
    // Using at() makes an empty call list throw instead of reading out of bounds.
    EXPECT_EQ(devices_->nvmeCalls.at(0).handle, 12);
    EXPECT_EQ(devices_->closes, std::vector<int>{12});
}

TEST_F(DriveHealthQuery, OpenFailuresGiveBothSidesTheSameOutcome) {
    struct Case {
        int readError;
        std::optional<int> queryOnlyError;  // the second open, made only after access denied
        HealthQueryStatus status;
        std::size_t opens;
    };
    // EACCES and EPERM both lead to the second, query-only open; any other error listed here ends
    // the attempt after one.
    const Case cases[] = {
        {EACCES, EACCES, HealthQueryStatus::accessDenied, 2},  {EPERM, EPERM, HealthQueryStatus::accessDenied, 2},
        {ENOENT, std::nullopt, HealthQueryStatus::ioError, 1}, {ENXIO, std::nullopt, HealthQueryStatus::ioError, 1},
        {EBUSY, std::nullopt, HealthQueryStatus::ioError, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readError);
        // SetUp runs once per test, not once per case, so a new device is needed to start the open
        // count and the scripted errors afresh.
        devices_ = std::make_shared<ScriptedHealthDevice>();
        settings_.devices = devices_;
        devices_->failOpen(HealthDeviceAccess::read, c.readError);
        if (c.queryOnlyError) devices_->failOpen(HealthDeviceAccess::queryOnly, *c.queryOnlyError);
        const auto s = query(0);
        // The reported error is that of the last open made, which is the second one where access
        // was denied.
        const int last = c.queryOnlyError ? *c.queryOnlyError : c.readError;
        const std::string detail = platform::describeSystemFailure("opening " + devicePath(), last);
        EXPECT_EQ(s.ataQueryStatus, c.status);
        EXPECT_EQ(s.nvmeQueryStatus, c.status);
        EXPECT_EQ(s.ataStatusDetail, detail);
        EXPECT_EQ(s.nvmeStatusDetail, detail);
        EXPECT_EQ(devices_->opens.size(), c.opens);
        EXPECT_TRUE(devices_->scsiCalls.empty());
        // No open succeeded, so there is no handle to close.
        EXPECT_TRUE(devices_->closes.empty());
    }
}

TEST_F(DriveHealthQuery, IncompleteOrFailedAnswersAreRecordedPerSide) {
    using Answer = ScriptedHealthDevice::ScsiAnswer;
    Answer timedOut;
    // Host status 0x03 is the Linux SCSI layer's timeout code, expected to surface as errno 110,
    // ETIMEDOUT.
    timedOut.outcome.hostStatus = 0x03;
    Answer noRegisters;  // GOOD without the registers it was asked to return
    Answer unknownSignature = test::smartStatusAnswer(0x00, 0x00);
    Answer shortPage;
    // The residual is the part of the transfer that never arrived: 512 - 16 leaves 496 bytes, too
    // few for a SMART page.
    shortPage.outcome.residual = 16;
    Answer smartDisabled;
    // SCSI status 0x02 is CHECK CONDITION. The sense data carries ATA status 0x51, with its error
    // bit set, and error 0x04, command aborted, which the query is expected to report as errno 95.
    smartDisabled.outcome.scsiStatus = 0x02;
    smartDisabled.outcome.sense = test::ataReturnSense(0, 0, 0x51, 0x04, 0x0B, 0, 0);

    const std::string truncated = "IOCTL_STORAGE_PREDICT_FAILURE returned a truncated response";
    // An empty status or read leaves that subcommand unscripted. The first four cases fail at the
    // status command; the last two pass it with a healthy signature and fail at the page read.
    struct Case {
        const char* name;
        std::optional<Answer> status;
        std::optional<Answer> read;
        HealthQueryStatus expected;
        std::string detail;
    };
    const Case cases[] = {
        {"status timed out", timedOut, std::nullopt, HealthQueryStatus::timedOut,
         std::string(ataOperation) + " failed (errno 110): Connection timed out"},
        {"SMART disabled", smartDisabled, std::nullopt, HealthQueryStatus::unsupported,
         std::string(ataOperation) + " failed (errno 95): Operation not supported"},
        {"no registers returned", noRegisters, std::nullopt, HealthQueryStatus::ioError, truncated},
        {"unknown status signature", unknownSignature, std::nullopt, HealthQueryStatus::ioError, truncated},
        {"page read timed out", test::smartStatusAnswer(0x4F, 0xC2), timedOut, HealthQueryStatus::timedOut,
         std::string(ataOperation) + " failed (errno 110): Connection timed out"},
        {"short page", test::smartStatusAnswer(0x4F, 0xC2), shortPage, HealthQueryStatus::ioError, truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices_ = std::make_shared<ScriptedHealthDevice>();
        settings_.devices = devices_;
        if (c.status) devices_->scsiAnswers[0xDA] = *c.status;
        if (c.read) devices_->scsiAnswers[0xD0] = *c.read;
        ScriptedHealthDevice::NvmeAnswer log;
        log.data = test::nvmeHealthLogFixture();
        devices_->nvmeAnswer = log;
        const auto s = query(0);
        EXPECT_EQ(s.ataQueryStatus, c.expected);
        EXPECT_EQ(s.ataStatusDetail, c.detail);
        // The ATA side is all or nothing: in the last two cases the status had already reported a
        // healthy drive, yet the prediction stays unknown because the page did not arrive.
        EXPECT_FALSE(s.predictFailureKnown || s.ataSmartDataPresent);
        // A failed ATA query does not stop the NVMe query.
        EXPECT_EQ(s.nvmeQueryStatus, HealthQueryStatus::available);
        EXPECT_EQ(devices_->closes.size(), 1u);
    }
}

TEST_F(DriveHealthQuery, NvmeFailuresMapToTheirStatus) {
    struct Case {
        // Holds the errno of the call first and the NVMe completion status second; the status
        // matters in the rows where errno is 0.
        platform::NvmeAdminOutcome outcome;
        HealthQueryStatus expected;
        std::string detail;
    };
    const std::string op = nvmeOperation;
    // The do-not-retry bit 0x4000 must not affect the mapping: 0x4109 is 0x4000 plus 0x0109 and
    // still counts as unsupported. Completion statuses are turned into an errno too, so their
    // details have the same form as those of failed calls.
    const Case cases[] = {
        {{ECANCELED, 0}, HealthQueryStatus::timedOut, op + " failed (errno 125): Operation canceled"},
        {{EACCES, 0}, HealthQueryStatus::accessDenied, op + " failed (errno 13): Permission denied"},
        {{0, 0x4109},
         HealthQueryStatus::unsupported,
         op + " failed (errno 95): Operation not supported"},  // DNR, invalid log page
        {{0, 0x0002}, HealthQueryStatus::unsupported, op + " failed (errno 95): Operation not supported"},
        {{0, 0x0371}, HealthQueryStatus::timedOut, op + " failed (errno 125): Operation canceled"},
        {{0, 0x0281}, HealthQueryStatus::ioError, op + " failed (errno 5): Input/output error"},  // unrecovered read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        devices_ = std::make_shared<ScriptedHealthDevice>();
        settings_.devices = devices_;
        // A complete log is supplied along with the failure. Its critical warning byte is 0x04, so
        // the zero expected below shows that data from a failed command is not copied into the
        // snapshot.
        devices_->nvmeAnswer = ScriptedHealthDevice::NvmeAnswer{c.outcome, test::nvmeHealthLogFixture()};
        const auto s = query(0);
        EXPECT_EQ(s.nvmeQueryStatus, c.expected);
        EXPECT_EQ(s.nvmeStatusDetail, c.detail);
        EXPECT_FALSE(s.nvmeHealthLogPresent);
        EXPECT_EQ(s.nvmeCriticalWarning, 0);
    }
}

// Errors outside the named groups fall back to ioError. That includes 0, so passing "no error"
// does not give available.
TEST(HealthStatusForError, MapsErrnoValuesToStatuses) {
    const std::pair<int, HealthQueryStatus> cases[] = {
        {ENOTTY, HealthQueryStatus::unsupported}, {EOPNOTSUPP, HealthQueryStatus::unsupported},
        {EINVAL, HealthQueryStatus::unsupported}, {ENOSYS, HealthQueryStatus::unsupported},
        {ENODEV, HealthQueryStatus::unsupported}, {EACCES, HealthQueryStatus::accessDenied},
        {EPERM, HealthQueryStatus::accessDenied}, {ETIMEDOUT, HealthQueryStatus::timedOut},
        {ECANCELED, HealthQueryStatus::timedOut}, {0, HealthQueryStatus::ioError},
        {EIO, HealthQueryStatus::ioError},        {ENOENT, HealthQueryStatus::ioError},
        {EBUSY, HealthQueryStatus::ioError},      {9999, HealthQueryStatus::ioError},
    };
    for (const auto& [error, status] : cases) EXPECT_EQ(healthStatusForError(error), status) << error;
}

TEST(DescribeSystemFailure, GivesTheCodeAndTheSystemsTextWhenThereIsOne) {
    EXPECT_EQ(platform::describeSystemFailure("opening /dev/sdz", ENOENT),
              "opening /dev/sdz failed (errno 2): No such file or directory");
    // The system has no text for 9999, so the message ends after the code, without a colon.
    EXPECT_EQ(platform::describeSystemFailure("IOCTL_STORAGE_PREDICT_FAILURE", 9999),
              "IOCTL_STORAGE_PREDICT_FAILURE failed (errno 9999)");
}

// The system backend on a real block device that is neither ATA nor NVMe: a loop device.
TEST(DriveHealthQueryOnALoopDevice, ReportsBothQueriesUnsupported) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: loop devices need root";
    if (access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "skipped: /dev/loop-control does not exist";
    test::TempDir dir;
    const auto image = dir.path() / "disk.img";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // 1 MiB image before losetup attaches it.
    std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
    // With --show, losetup prints the path of the device it attached, and that line is all that is
    // read back. The quotes keep the image path a single shell argument.
    FILE* pipe = popen(("losetup --find --show '" + image.string() + "' 2>/dev/null").c_str(), "r");
    std::array<char, 64> line{};
    std::string device;
    if (pipe != nullptr) {
        if (std::fgets(line.data(), line.size(), pipe) != nullptr) device = line.data();
        pclose(pipe);
    }
    while (!device.empty() && device.back() == '\n') device.pop_back();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also catches an empty name, left when the pipe could not be opened or losetup printed
    // nothing.
    if (device.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "skipped: no free loop device could be attached";

    // The device is the only disk of a made-up tree, so it is drive 0.
    test::FakeDriveTree tree;
    // Drops the five characters of "/dev/", so "/dev/loop3" becomes "loop3".
    const std::string name = device.substr(5);
    test::FakeDisk disk{name, "virtual/block/" + name, "7:99"};
    disk.blockAttributes["loop/backing_file"] = image.string() + "\n";
    // The link created below takes this name in the tree's dev directory, and create_symlink
    // throws if something already exists there.
    disk.deviceNode = false;
    tree.addDisk(disk);
    std::filesystem::create_symlink(device, tree.roots().dev / name);
    // The devices member is left at its default, which selects the system backend, so the query
    // follows the link to the real loop device.
    DriveHealthQuerySettings settings;
    settings.roots = tree.roots();
    const auto s = queryDriveHealth(0, 5000, settings);
    // Detached before the results are checked and while the temporary directory with the backing
    // image still exists.
    if (std::system(("losetup -d " + device + " 2>/dev/null").c_str()) != 0) ADD_FAILURE() << "losetup -d failed";

    EXPECT_EQ(s.ataQueryStatus, HealthQueryStatus::unsupported) << s.ataStatusDetail;
    EXPECT_EQ(s.nvmeQueryStatus, HealthQueryStatus::unsupported) << s.nvmeStatusDetail;
    // Only the start of the detail is compared, which leaves open the errno the kernel picks to
    // refuse the command; the status above limits it to those that mean unsupported.
    EXPECT_EQ(s.ataStatusDetail.rfind(std::string(ataOperation) + " failed (errno ", 0), 0u) << s.ataStatusDetail;
    EXPECT_EQ(s.nvmeStatusDetail.rfind(std::string(nvmeOperation) + " failed (errno ", 0), 0u) << s.nvmeStatusDetail;
}

}  // namespace
}  // namespace ovl::sources
