/*
 * Checks which command lines may run without elevation, and what is settled before elevation is
 * asked for. The first test calls the archive precheck directly and compares its error text. The
 * second looks up each command's record and asks it whether the given arguments are exempt, with
 * journals saved in temporary folders for the resumes. The last puts copies of two records into a
 * dispatcher with stub handlers, so that exit codes and counters show which way each call went.
 */
#include "commands/elevation_exemptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/tool_error.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/journal_writer.h"
#include "commands/cli.h"
#include "commands/command_table.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

// An empty result means that the precheck accepted the arguments.
std::string precheckError(const Args& args) {
    return test::errorOf([&] { archivePrecheck(args); });
}

TEST(ArchivePrecheck, ParsesAndValidatesBeforeAnyPrompt) {
    EXPECT_EQ(precheckError({"ovl", "archive", "--drive", "0", "--out", "X"}), "");
    EXPECT_EQ(precheckError({"ovl", "archive", "--drive", "0", "--out", "X", "--frame-span-mib", "5000"}),
              "--frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk");
    EXPECT_EQ(precheckError({"ovl", "archive", "--drive", "0", "--zstd-level", "99"}),
              "--zstd-level must be between 1 and 22");
    EXPECT_EQ(precheckError({"ovl", "archive", "--drive"}), "missing value for --drive");
    EXPECT_EQ(precheckError({"ovl", "archive", "--bogus"}), "unknown argument: --bogus");
}

TEST(ElevationNotRequired, ImageImportsAndTheirResumesOnly) {
    test::TempDir drive, image, broken, empty;
    capture::saveCaptureJournal(drive.path(), test::sampleDriveJournal());
    capture::saveCaptureJournal(image.path(), test::sampleImageJournal());
    // The file exists but holds only a version line, unlike the folder named empty, which has no
    // journal at all.
    std::ofstream(capture::captureJournalPath(broken.path())) << "schema_version = 2\n";
    const struct {
        Args args;
        bool exempt;
    } cases[] = {
        {{"ovl", "archive", "--from-image", "/img/disk.vhd", "--out", "X"}, true},
        {{"ovl", "archive", "--out", "X", "--from-image", "disk.e01", "--drive", "3"}, true},
        {{"ovl", "archive", "--drive", "0", "--out", "X"}, false},
        {{"ovl", "archive"}, false},
        {{"ovl", "resume", image.path().string()}, true},
        {{"ovl", "resume", image.path().string(), "--drive", "1"}, true},
        {{"ovl", "resume", drive.path().string()}, false},
        {{"ovl", "resume", drive.path().string(), "--drive", "2"}, false},
        // An unreadable journal: the resume reports the fault itself, unelevated.
        {{"ovl", "resume", broken.path().string()}, true},
        {{"ovl", "resume", empty.path().string()}, true},
        // Nothing to resume: the command answers with its usage, unelevated.
        {{"ovl", "resume"}, true},
        {{"ovl", "inspect", "--drive", "0"}, false},
        {{"ovl", "mount", image.path().string()}, false},
    };
    // Through the records, which name each command's exemption.
    const auto exempt = [](const Args& args) {
        // The lookup goes by args[1], the command word. A record with no runsUnelevated function
        // counts as not exempt, and testing it first keeps an empty function from being called.
        const CommandRecord* record = findCommandRecord(args[1]);
        return record != nullptr && record->runsUnelevated && record->runsUnelevated(args);
    };
    for (const auto& c : cases) EXPECT_EQ(exempt(c.args), c.exempt) << c.args[1] << " " << c.args.size();
}

// Through the dispatcher: an unelevated archive with a bad option fails before the elevation
// step; an image import runs its handler without elevation; a drive capture asks for it.
TEST(ElevationNotRequired, WiredIntoTheDispatcher) {
    Dispatcher d;
    int ran = 0;
    int relaunched = 0;
    for (const char* word : {"archive", "resume"}) {
        d.commands.push_back(*findCommandRecord(word));
        // Only the handler of the copied record is replaced, so its own precheck and exemption
        // still decide. The comma expression counts the call and returns 0.
        d.commands.back().handler = [&](const Args&) { return ++ran, 0; };
    }
    d.isElevated = [] { return false; };
    // The 5 differs from the stub handler's 0 and from the 2 of a refused option, so each exit
    // code tells the route taken.
    d.relaunchElevated = [&] { return ++relaunched, 5; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatchCommand({"ovl", "archive", "--drive", "0", "--frame-span-mib", "5000"}, d), 2);
    EXPECT_EQ(dispatchCommand({"ovl", "archive", "--from-image", "a.img", "--out", "X"}, d), 0);
    EXPECT_EQ(dispatchCommand({"ovl", "archive", "--drive", "0", "--out", "X"}, d), 5);
    test::TempDir image;
    capture::saveCaptureJournal(image.path(), test::sampleImageJournal());
    EXPECT_EQ(dispatchCommand({"ovl", "resume", image.path().string()}, d), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The two runs are the image import and the image resume. The refused option reaches neither
    // counter, and the drive capture is the one relaunch.
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(relaunched, 1);
    EXPECT_NE(err.find("ERROR --frame-span-mib must not exceed the chunk size; use 0 for one frame per chunk\n"),
              std::string::npos);
}

}  // namespace
}  // namespace ovl::commands
