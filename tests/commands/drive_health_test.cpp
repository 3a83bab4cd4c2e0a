/*
 * Tests the drive-health command: its options, its refusal to write into archives, the report file
 * and the printed result. fakeServices answers in place of real drives and notes in a Recorded
 * what was asked, so a test can show that a refusal came before the query. Tests of files call
 * runDriveHealth directly and read the report back with readDriveHealthFile. Tests of printed
 * output go through runCaptured, which runs the command in a child process.
 */
#include "commands/drive_health.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/tool_error.h"
#include "core/porcelain.h"
#include "sources/drive_health_file.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

Args command(std::initializer_list<std::string> options) {
    Args args = {"ostrandvale-cli", "drive-health"};
    args.insert(args.end(), options);
    return args;
}

std::string optionError(const Args& args) {
    return test::errorOf([&] { parseDriveHealthOptions(args); });
}

TEST(DriveHealthOptions, RefusesWhatIsNotADriveQuery) {
    // A missing drive and a negative one share a message. 2147483648 is one more than a 32-bit
    // signed integer holds and is refused as no integer instead of wrapping round. In the last row
    // two things are wrong, and the unknown word is the one reported.
    const std::pair<Args, std::string> cases[] = {
        {command({}), "drive-health requires --drive N"},
        {command({"--out", "/tmp/x"}), "drive-health requires --drive N"},
        {command({"--drive", "-1"}), "drive-health requires --drive N"},
        {command({"--drive", "0", "--out"}), "missing value for --out"},
        {command({"--drive"}), "missing value for --drive"},
        {command({"--drive", "zero"}), "invalid integer for --drive: zero"},
        {command({"--drive", "2147483648"}), "invalid integer for --drive: 2147483648"},
        {command({"--drive", "0", "--verbose"}), "unknown argument: --verbose"},
        {command({"--verbose", "--drive", "-1"}), "unknown argument: --verbose"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(optionError(args), message) << args.size();

    // Options may come in either order, and of two --drive the last counts.
    const auto options = parseDriveHealthOptions(command({"--out", "a", "--drive", "3", "--drive", "1000000"}));
    EXPECT_EQ(options.drive, 1000000);
    EXPECT_EQ(options.outDirectory, std::filesystem::path("a"));
    EXPECT_FALSE(parseDriveHealthOptions(command({"--drive", "0"})).outDirectory);
}

// Number and timeout are those of the latest query; calls counts them all, and 0 proves that the
// command stopped before asking.
struct Recorded {
    std::uint32_t number = 0;
    std::int32_t timeoutMs = 0;
    int calls = 0;
};

DriveHealthServices fakeServices(Recorded& recorded, sources::HealthSnapshot answer) {
    DriveHealthServices services;
    // Every number but 99 exists, while enumeration lists only 0 and 1. Numbers such as 3 and 7
    // therefore stand for a drive that can be queried but whose kind and bus are not known.
    services.driveExists = [](std::int32_t number) { return number != 99; };
    services.enumerateDrives = [] {
        sources::DriveInfo sata;
        sata.number = 0;
        sata.bus = "SATA";
        sata.mediaKind = sources::MediaKind::rotational;
        sources::DriveInfo nvme;
        nvme.number = 1;
        nvme.bus = "NVMe";
        nvme.mediaKind = sources::MediaKind::solidState;
        return std::vector<sources::DriveInfo>{sata, nvme};
    };
    // The record is taken by reference and must outlive the services; the answer is copied into
    // the function.
    services.queryDriveHealth = [&recorded, answer](std::uint32_t number, std::int32_t timeoutMs) {
        recorded.number = number;
        recorded.timeoutMs = timeoutMs;
        ++recorded.calls;
        sources::HealthSnapshot s = answer;
        // The answer carries the number that was asked for, so a report with the right number
        // shows that the right drive was queried.
        s.driveNumber = static_cast<std::int32_t>(number);
        return s;
    };
    return services;
}

sources::HealthSnapshot ataAnswer() {
    sources::HealthSnapshot s;
    s.capturedUtc = "2024-05-01T10:00:00Z";
    s.ataQueryStatus = sources::HealthQueryStatus::available;
    s.predictFailureKnown = true;
    s.predictFailure = true;
    s.ataSmartDataPresent = true;
    s.ataSmartData[0] = 0x10;
    s.ataSmartData[2] = 5;
    // The first byte of a second entry, 12 bytes after the first one at 2. The two entries become
    // the two attributes the tests count, and the parse has to follow once the bytes are set.
    s.ataSmartData[2 + 12] = 9;
    sources::parseSmartAttributes(s);
    s.nvmeQueryStatus = sources::HealthQueryStatus::unsupported;
    return s;
}

// An archive's drive-health.toml is its capture's evidence under its checksum list: a folder that
// holds an archive, finished or still capturing, is refused before the drive is queried and
// nothing is written there. Any other folder is written, one with an earlier report included.
TEST(DriveHealthCommand, RefusesAnOutFolderThatHoldsAnArchive) {
    test::TempDir dir;
    // The last holder is a symbolic link instead of a file.
    const std::pair<const char*, bool> holders[] = {
        {"manifest.toml", false}, {"capture-state.toml", false}, {"manifest.toml", true}};
    for (const auto& [name, asLink] : holders) {
        const auto folder = dir.path() / (std::string(name) + (asLink ? "-link" : "-file"));
        std::filesystem::create_directories(folder);
        if (asLink) {
            // The target does not exist, so the link dangles. It still has to count as a manifest,
            // which a check that follows links would miss.
            std::filesystem::create_symlink("elsewhere", folder / name);
        } else {
            std::ofstream(folder / name) << "kept\n";
        }
        // An earlier report with known content, so that any write by the refused command would
        // show in the line read back below.
        std::ofstream(folder / "drive-health.toml") << "the capture's evidence\n";
        Recorded recorded;
        EXPECT_EQ(test::errorOf([&] {
                      runDriveHealth(command({"--drive", "0", "--out", folder.string()}),
                                     fakeServices(recorded, ataAnswer()));
                  }),
                  "--out " + folder.string() +
                      " holds an archive, whose files drive-health.toml would change; choose another folder")
            << folder;
        // The refusal has to come first: no query has reached the drive.
        EXPECT_EQ(recorded.calls, 0);
        std::ifstream kept(folder / "drive-health.toml");
        std::string line;
        std::getline(kept, line);
        EXPECT_EQ(line, "the capture's evidence");
    }

    const auto earlier = dir.path() / "earlier";
    std::filesystem::create_directories(earlier);
    std::ofstream(earlier / "drive-health.toml") << "an earlier report\n";
    Recorded recorded;
    ASSERT_EQ(runDriveHealth(command({"--drive", "0", "--out", earlier.string()}), fakeServices(recorded, ataAnswer())),
              0);
    // The old content was plain text, so reading a drive number back shows that the file was
    // replaced.
    EXPECT_EQ(sources::readDriveHealthFile(earlier).before->driveNumber, 0);
}

// A folder deeper inside an archive, reached directly or through a link, would add a file its
// checksum list does not know: refused as archive refuses its --out, before the drive is queried
// and before any folder is made.
TEST(DriveHealthCommand, RefusesAnOutFolderDeeperInsideAnArchive) {
    test::TempDir dir;
    // The error names the archive by its resolved path, so the expected path is resolved too;
    // otherwise the test would fail where the temporary folder itself lies behind a link.
    const auto archive = std::filesystem::canonical(dir.path()) / "archive";
    std::filesystem::create_directories(archive / "specs");
    std::ofstream(archive / "manifest.toml") << "kept\n";
    std::filesystem::create_symlink(archive, dir.path() / "link");
    // A folder that exists, one missing by two levels, and one reached through the link. The
    // message repeats --out as it was typed but names the real archive, so for the third the two
    // paths begin differently.
    for (const auto& out : {archive / "specs", archive / "new" / "deeper", dir.path() / "link" / "specs" / "new"}) {
        Recorded recorded;
        EXPECT_EQ(
            test::errorOf([&] {
                runDriveHealth(command({"--drive", "0", "--out", out.string()}), fakeServices(recorded, ataAnswer()));
            }),
            "--out " + out.string() + " lies inside the archive directory " + archive.string() +
                "; choose a folder outside it");
        EXPECT_EQ(recorded.calls, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(archive / "specs" / "drive-health.toml"));
    // Missing folders must not be left behind by a refused run, neither by the direct path nor
    // through the link.
    EXPECT_FALSE(std::filesystem::exists(archive / "new"));
    EXPECT_FALSE(std::filesystem::exists(archive / "specs" / "new"));
}

// Runs the command in a forked child with standard output sent to a file, so that porcelain
// mode (process-wide) does not leak into other tests; the child's exit code is the command's.
std::string runCaptured(const Args& args, const sources::HealthSnapshot& answer, bool porcelain, int expectedExit = 0) {
    test::TempDir dir;
    const auto out = dir.path() / "stdout";
    // The child has to leave through exit: that skips the destructors of local objects, so the
    // temporary folder stays for the parent to read and remove. Exit code 100 marks a failed
    // redirection and differs from the codes the tests expect.
    EXPECT_EXIT(
        {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::exit(100);
            if (porcelain) core::setPorcelainMode();
            Recorded recorded;
            int code = 0;
            try {
                code = runDriveHealth(args, fakeServices(recorded, answer));
            } catch (const ToolError& e) {
                // An error is written to the same file as normal output, so a test compares either
                // with one string. The "error: " prefix and the code 2 come from this helper.
                std::fprintf(stdout, "error: %s\n", e.what());
                code = 2;
            }
            std::fflush(stdout);
            std::exit(code);
        },
        testing::ExitedWithCode(expectedExit), "");
    // EXPECT_EXIT has waited for the child, which flushed its output before leaving, so the file
    // is complete here.
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DriveHealthCommand, QueriesTheDriveOnceWithTheFixedTimeoutAndTakesItsKindAndBus) {
    test::TempDir dir;
    Recorded recorded;
    // Neither folder exists yet; the command is expected to create both levels.
    const auto outDir = dir.path() / "not" / "yet";
    ASSERT_EQ(runDriveHealth(command({"--drive", "1", "--out", outDir.string()}), fakeServices(recorded, ataAnswer())),
              0);
    EXPECT_EQ(recorded.calls, 1);
    EXPECT_EQ(recorded.number, 1u);
    EXPECT_EQ(recorded.timeoutMs, 5000);
    const auto evidence = sources::readDriveHealthFile(outDir);
    // Kind and bus are not part of the health answer: they come from the enumerated entry with the
    // same number, here the second drive.
    EXPECT_EQ(evidence.mediaKind, sources::MediaKind::solidState);
    EXPECT_EQ(evidence.bus, "NVMe");
    ASSERT_TRUE(evidence.before);
    // A single query gives a single snapshot, which is stored as the one before a capture; there
    // is none after it.
    EXPECT_FALSE(evidence.after);
    EXPECT_EQ(evidence.before->driveNumber, 1);
    EXPECT_EQ(evidence.before->smartAttributes.size(), 2u);
    EXPECT_EQ(evidence.assessment.code, 1);
    EXPECT_EQ(evidence.assessment.detail.rfind("Only the before-capture snapshot is available. Flash memory", 0), 0u);

    // A drive that enumeration does not list keeps the unknown kind and an empty bus.
    ASSERT_EQ(runDriveHealth(command({"--drive", "7", "--out", outDir.string()}),
                             fakeServices(recorded, sources::HealthSnapshot{})),
              0);
    const auto unlisted = sources::readDriveHealthFile(outDir);
    EXPECT_EQ(unlisted.mediaKind, sources::MediaKind::unknown);
    EXPECT_EQ(unlisted.bus, "");
    // An empty answer gives the assessment 0; the one with SMART data above gives 1.
    EXPECT_EQ(unlisted.assessment.code, 0);
}

TEST(DriveHealthCommandDeathTest, ReportsOneLineOrOneResultEvent) {
    // The fake predicts a failure, yet the plain line shows only the two query statuses and the
    // assessment; the prediction appears in the porcelain event below.
    EXPECT_EQ(runCaptured(command({"--drive", "0"}), ataAnswer(), false),
              "drive=0 ata_status=available nvme_status=unsupported assessment=partial\n");
    // Without --out no file is written, and the event says so with an empty output field.
    EXPECT_EQ(runCaptured(command({"--drive", "0"}), ataAnswer(), true),
              "{\"e\":\"result\",\"cmd\":\"drive-health\",\"drive\":0,\"ata_status\":\"available\","
              "\"nvme_status\":\"unsupported\",\"predict_failure_known\":true,\"predict_failure\":true,"
              "\"smart_attributes\":2,\"assessment\":\"partial\",\"output\":\"\"}\n");

    test::TempDir dir;
    const auto outDir = dir.path() / "made" / "here";
    // Drive 3 exists but is not enumerated, and the command still succeeds. A default snapshot
    // counts as unsupported for both kinds of query.
    EXPECT_EQ(runCaptured(command({"--out", outDir.string(), "--drive", "3"}), sources::HealthSnapshot{}, true),
              "{\"e\":\"result\",\"cmd\":\"drive-health\",\"drive\":3,\"ata_status\":\"unsupported\","
              "\"nvme_status\":\"unsupported\",\"predict_failure_known\":false,\"predict_failure\":false,"
              "\"smart_attributes\":0,\"assessment\":\"unavailable\",\"output\":\"" +
                  (outDir / "drive-health.toml").string() + "\"}\n");
    // The child made the file, but it lies in this test's folder and so outlives the child.
    EXPECT_TRUE(std::filesystem::is_regular_file(outDir / "drive-health.toml"));

    // A number no device has is refused before the query and before the folder is made.
    const auto absentOut = dir.path() / "absent";
    EXPECT_EQ(runCaptured(command({"--drive", "99", "--out", absentOut.string()}), ataAnswer(), true, 2),
              "error: drive 99 not found\n");
    EXPECT_FALSE(std::filesystem::exists(absentOut));

    // A folder that cannot be made ends the command with the writer's error and no report.
    const auto blocker = dir.path() / "file";
    // A regular file in the place of a parent folder makes the creation fail whatever the rights
    // of the user running the tests.
    std::ofstream(blocker) << "x";
    const std::string failed =
        runCaptured(command({"--drive", "0", "--out", (blocker / "sub").string()}), ataAnswer(), false, 2);
    // Only the beginning is compared, since what follows the last colon is left open.
    EXPECT_EQ(failed.rfind("error: failed to create directory " + (blocker / "sub").string() + ": ", 0), 0u) << failed;
}

}  // namespace
}  // namespace ovl::commands
