/*
 * Tests the doctor command from its option parser to its printed report and exit code. Fake stands
 * in for the machine: its services return the drives, recovery engine and destination facts a test
 * has set, and runWith runs the command on them and splits the captured output into lines.
 * Findings that only warn leave the exit code at 0, while a missing drive, a missing engine or a
 * destination on the source disk give 2. The checkFreeSpace tests bypass the fake and ask the real
 * file system.
 */
#include "commands/doctor.h"

#include <gtest/gtest.h>

#include <fstream>

#include <string>
#include <vector>

#include "base/tool_error.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

// The program name and the command word come first, as in a real call, so the options under test
// start at index 2.
Args command(std::initializer_list<std::string> options) {
    Args args = {"ostrandvale-cli", "doctor"};
    args.insert(args.end(), options);
    return args;
}

TEST(DoctorOptions, ReadsTheOptionsAndRefusesBadValues) {
    // The upper chunk limit is one of 64-bit arithmetic: 17179869184 GiB is 2^34 times 2^30 bytes,
    // which is 2^64 and no longer fits. One GiB less does fit and is accepted further down.
    const std::pair<Args, std::string> refused[] = {
        {command({"--chunk-size-gib", "0"}), "--chunk-size-gib is out of range"},
        {command({"--chunk-size-gib", "17179869184"}), "--chunk-size-gib is out of range"},
        {command({"--par2-redundancy", "0"}), "--par2-redundancy must be between 1 and 100"},
        {command({"--par2-redundancy", "101"}), "--par2-redundancy must be between 1 and 100"},
        {command({"--out"}), "missing value for --out"},
        {command({"--drive", "x"}), "invalid integer for --drive: x"},
        {command({"--Drive", "1"}), "unknown argument: --Drive"},
        {command({"--drive", "-1"}), "invalid physical drive number"},
    };
    for (const auto& row : refused) {
        const auto& args = row.first;
        EXPECT_EQ(test::errorOf([&] { parseDoctorOptions(args); }), row.second) << args[2];
    }

    const DoctorOptions defaults = parseDoctorOptions(command({}));
    EXPECT_FALSE(defaults.drive);
    EXPECT_FALSE(defaults.out);
    // The default chunk is 4 GiB, given in bytes: the option counts in GiB, the parsed field in
    // bytes.
    EXPECT_EQ(defaults.chunkSizeBytes, 4294967296u);
    EXPECT_EQ(defaults.par2Redundancy, 100);

    // The drive is given twice to show that the last one wins; the other values sit at the edges
    // of their ranges.
    const DoctorOptions given =
        parseDoctorOptions(command({"--drive", "1", "--drive", "2000063", "--out", "x", "--chunk-size-gib",
                                    "17179869183", "--par2-redundancy", "1"}));
    EXPECT_EQ(given.drive, 2000063);
    EXPECT_EQ(given.out, std::filesystem::path("x"));
    EXPECT_EQ(given.chunkSizeBytes, 17179869183ull << 30);
    EXPECT_EQ(given.par2Redundancy, 1);
    // The parser takes these numbers without asking whether such a drive exists; that is found out
    // only when the command runs.
    for (const char* number : {"0", "63", "1000000", "1000063", "2000000"}) {
        EXPECT_EQ(parseDoctorOptions(command({"--drive", number})).drive, std::stoi(number));
    }
}

// The services hold a pointer to this object and read its fields at the time of each call. It must
// therefore outlive them, and a test may change a field between two runs.
struct Fake {
    bool elevated = false;
    bool engineFails = false;
    std::vector<sources::DriveInfo> drives;
    sources::DestinationFacts facts;
    // Drive number, drive size, redundancy and chunk size of each destination query, in the order
    // of the service's parameters.
    std::vector<std::tuple<std::int32_t, std::uint64_t, std::int32_t, std::uint64_t>> destinationCalls;
    test::TempDir temp;

    DoctorServices services() {
        DoctorServices s;
        s.isElevated = [this] { return elevated; };
        s.describeRecoveryEngine = [this] {
            // Stands for an engine that cannot be described; the command is expected to catch this
            // and print the text as a detail.
            if (engineFails) throw ToolError("engine gone");
            integrity::RecoveryEngineInfo info;
            info.authenticode = "built-in";
            info.attested = true;
            info.detail = "own engine";
            return info;
        };
        s.enumerateDrives = [this] { return drives; };
        s.temporaryDirectory = [this] { return temp.path(); };
        s.destinationFacts = [this](const std::filesystem::path& out, std::int32_t drive, std::uint64_t bytes,
                                    std::int32_t redundancy, std::uint64_t chunk) {
            destinationCalls.emplace_back(drive, bytes, redundancy, chunk);
            sources::DestinationFacts f = facts;
            // The facts are copied and given the requested path, so the report names the folder
            // the test passed while the preset facts stay unchanged.
            f.path = out;
            return f;
        };
        return s;
    }
};

struct Outcome {
    int code;
    std::vector<std::string> lines;
};

Outcome runWith(Fake& fake, const Args& args) {
    testing::internal::CaptureStdout();
    const int code = runDoctor(args, fake.services());
    const std::string out = testing::internal::GetCapturedStdout();
    Outcome outcome{code, {}};
    std::size_t start = 0;
    // After each line, start stands just behind its line feed, so it equals the size at the end
    // only if nothing follows the last one. For "a\nb\n" it goes 0, 2, 4, and the size is 4.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        outcome.lines.push_back(out.substr(start, end - start));
    }
    EXPECT_EQ(start, out.size()) << "every line ends with a line feed";
    return outcome;
}

// The sector size is left as DriveInfo sets it; a test below expects it to be reported as 512.
sources::DriveInfo drive(std::int32_t number, std::uint64_t size) {
    sources::DriveInfo d;
    d.number = number;
    d.size = size;
    d.bus = "SATA";
    d.model = "Disk " + std::to_string(number);
    d.mediaKind = sources::MediaKind::rotational;
    return d;
}

TEST(Doctor, ReportsAReadyMachineInOrder) {
    Fake fake;
    fake.drives = {drive(0, 1ull << 40)};
    const Outcome o = runWith(fake, command({}));
    // Running without administrator rights only brings a warning, so the machine still counts as
    // ready.
    EXPECT_EQ(o.code, 0);
    ASSERT_EQ(o.lines.size(), 9u);
    EXPECT_EQ(o.lines[0], "doctor");
    EXPECT_EQ(o.lines[1], "admin=0");
    EXPECT_EQ(o.lines[2],
              "WARN inspect, archive (except --from-image), resume (except of an image file), mount, drive-health, "
              "and unmount require administrator privileges");
    EXPECT_EQ(o.lines[3], "par2=ok attested=1 path= sha256= authenticode=built-in");
    EXPECT_EQ(o.lines[4], "NOTE own engine");
    // Only the beginning is compared, because the free space differs from machine to machine.
    EXPECT_EQ(o.lines[5].rfind("temp_space_available=", 0), 0u) << o.lines[5];
    EXPECT_NE(o.lines[5].find(" path=" + fake.temp.path().string()), std::string::npos);
    // The machine's own temporary folder may be short of 10 GiB; that only warns.
    const std::size_t next = o.lines[6].rfind("WARN temp free space is low", 0) == 0 ? 7 : 6;
    EXPECT_EQ(o.lines[next], "drives_found=1");
    EXPECT_EQ(o.lines[next + 1], "NOTE pass --drive N for selected-drive cautions");
    EXPECT_EQ(o.lines.back(), "doctor_ok=1");
}

TEST(Doctor, AMissingDriveOrEngineMakesTheMachineNotReady) {
    Fake fake;
    fake.elevated = true;
    fake.drives = {drive(0, 1ull << 30)};
    // Any well-formed number no drive has, in a drive range or beyond them all, is missing.
    for (const char* number : {"7", "64", "99", "1000064", "2000064", "2147483647"}) {
        const Outcome missing = runWith(fake, command({"--drive", number}));
        EXPECT_EQ(missing.code, 2) << number;
        EXPECT_EQ(missing.lines[1], "admin=1");
        EXPECT_NE(
            std::find(missing.lines.begin(), missing.lines.end(), "drive=" + std::string(number) + " status=missing"),
            missing.lines.end())
            << number;
        EXPECT_EQ(missing.lines.back(), "doctor_ok=0");
    }
    Outcome o{0, {}};

    fake.engineFails = true;
    o = runWith(fake, command({"--drive", "0"}));
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.lines[2], "par2=missing detail=engine gone");
    EXPECT_NE(std::find(o.lines.begin(), o.lines.end(), "drive=0 size=1.00 GiB sector_size=512 bus=SATA model=Disk 0"),
              o.lines.end());

    fake.engineFails = false;
    fake.drives[0].unresponsive = true;
    // The drive is present here and the engine works again, so the unresponsive flag alone makes
    // the result 2.
    EXPECT_EQ(runWith(fake, command({"--drive", "0"})).code, 2);
    fake.drives.clear();  // an empty list is reported, not a fault
    o = runWith(fake, command({}));
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(std::find(o.lines.begin(), o.lines.end(), "drives_found=0"), o.lines.end());
}

TEST(Doctor, ReportsTheDestinationAndItsFindings) {
    Fake fake;
    fake.drives = {drive(0, 1ull << 30), drive(1, 1ull << 30)};
    fake.facts.writable = true;
    fake.facts.filesystem = "ext4";
    fake.facts.diskKnown = true;
    fake.facts.diskNumbers = {1};
    // This is the one bad fact: the folder is writable and 100 GiB free is ample for an estimate
    // of 2 GiB, so the failure must come from the shared disk.
    fake.facts.sharesDiskWithSource = true;
    fake.facts.freeSpaceKnown = true;
    fake.facts.freeBytes = 100ull << 30;
    fake.facts.estimateKnown = true;
    fake.facts.estimatedArchiveBytes = 2ull << 30;
    Outcome o = runWith(fake, command({"--drive", "1", "--out", fake.temp.path().string(), "--chunk-size-gib", "2",
                                       "--par2-redundancy", "10"}));
    EXPECT_EQ(o.code, 2);
    ASSERT_EQ(fake.destinationCalls.size(), 1u);
    // The size is that of the enumerated drive 1, and the chunk option of 2 GiB arrives as 2 times
    // 2^30 bytes.
    EXPECT_EQ(fake.destinationCalls[0], std::make_tuple(1, 1ull << 30, 10, 2ull << 30));
    const std::string line =
        "destination=" + fake.temp.path().string() + " writable=1 fs=ext4 disk=1 free=100.00 GiB estimate=2.00 GiB";
    const auto at = std::find(o.lines.begin(), o.lines.end(), line);
    ASSERT_NE(at, o.lines.end());
    // The finding stands directly below the destination line it belongs to.
    EXPECT_EQ(at[1].rfind("FAIL ", 0), 0u) << at[1];

    // A remote destination: the disk is unknown, which only advises.
    Fake remote;
    remote.facts.writable = true;
    remote.facts.remote = true;
    remote.facts.filesystem = "nfs4";
    o = runWith(remote, command({"--out", remote.temp.path().string()}));
    EXPECT_EQ(o.code, 0);
    // Without --drive the query gets -1 as its drive number. Free space and estimate are not known
    // here either, and the line expected below leaves both out.
    EXPECT_EQ(std::get<0>(remote.destinationCalls.at(0)), -1);
    EXPECT_NE(std::find(o.lines.begin(), o.lines.end(),
                        "destination=" + remote.temp.path().string() + " writable=1 fs=nfs4 disk=unknown"),
              o.lines.end());
    EXPECT_NE(std::find(o.lines.begin(), o.lines.end(),
                        "NOTE NAS and other network destinations are supported, but Ostrandvale cannot tell which "
                        "physical disk holds this share. Confirm it is not the source drive shared back to this "
                        "machine"),
              o.lines.end());
}

TEST(Doctor, AFreeSpaceQueryThatFailsIsReported) {
    test::TempDir dir;
    const auto file = dir.path() / "file";
    std::ofstream(file) << "x";
    testing::internal::CaptureStdout();
    // The path runs through a regular file, so the query itself fails; the expected detail is the
    // system's own text for that error.
    const bool known = checkFreeSpace("output", file / "x", 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(known);
    EXPECT_EQ(out, "output_space=error path=" + (file / "x").string() + " detail=Not a directory\n");
}

TEST(Doctor, AFolderTheCaptureWouldCreateHasTheSpaceOfItsNearestParent) {
    test::TempDir dir;
    // An existing folder, one missing by two levels, and one whose nearest existing parent is the
    // root. Each line still names the path that was asked for, not the parent that was measured.
    for (const auto& path :
         {dir.path(), dir.path() / "not" / "yet", std::filesystem::path("/nonexistent-ovl-folder/x")}) {
        testing::internal::CaptureStdout();
        const bool known = checkFreeSpace("output", path, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(known) << out;
        EXPECT_EQ(out.rfind("output_space_available=", 0), 0u) << out;
        EXPECT_NE(out.find(" path=" + path.string() + "\n"), std::string::npos) << out;
    }
    // Asking for the space must not create the folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "not"));
}

TEST(Doctor, OptionErrorsComeBeforeAnyOutput) {
    Fake fake;
    testing::internal::CaptureStdout();
    // errorOf returns the message of the exception, so the test goes on and can end the capture;
    // even the "doctor" heading must not have been printed by then.
    EXPECT_EQ(test::errorOf([&] {
                  runDoctor(command({"--chunk-size-gib", "0"}), fake.services());
              }),
              "--chunk-size-gib is out of range");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace ovl::commands
