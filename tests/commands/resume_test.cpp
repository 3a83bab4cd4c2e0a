/*
 * Runs the argument parser of the resume command over a table of command lines and compares either
 * the parsed request or the error text. Nothing is resumed and no folder has to exist, since only
 * parsing is called.
 */
#include "commands/resume.h"

#include <gtest/gtest.h>

#include "base/tool_error.h"
#include "core/paths.h"

namespace ovl::commands {
namespace {

TEST(ResumeCommand, ParsesTheDirectoryAndItsOptions) {
    // One row serves both outcomes. When message is not empty the fields between args and message
    // are not compared, so those rows just carry fillers.
    struct Case {
        Args args;
        const char* dir;
        std::int32_t drive;
        bool mismatch;
        bool lowSpace;
        bool systemDrive;
        const char* signer;
        const char* message;  // empty: parsed
    };
    // A repeated option takes its last value: --drive 3 followed by --drive 5 gives 5. A known
    // option in the folder's place gets the hint about order, while an unknown one there is named
    // as unknown.
    const Case cases[] = {
        {{"ovl", "resume", "/a/archive-x"}, "/a/archive-x", -1, false, false, false, "", ""},
        {{"ovl", "resume", "d", "--drive", "3", "--allow-source-mismatch", "--signer", "ab", "--drive", "5"},
         "d",
         5,
         true,
         false,
         false,
         "ab",
         ""},
        {{"ovl", "resume", "--drive", "--allow-low-space"},
         "",
         -1,
         false,
         false,
         false,
         "",
         "resume requires an incomplete archive directory; options such as --drive go after it"},
        {{"ovl", "resume", "d", "--allow-system-drive"}, "d", -1, false, false, true, "", ""},
        {{"ovl", "resume", "--bogus"}, "", -1, false, false, false, "", "unknown argument: --bogus"},
        {{"ovl", "resume", ""},
         "",
         -1,
         false,
         false,
         false,
         "",
         "a folder argument is empty; it must name a folder (\".\" is the working folder)"},
        {{"ovl", "resume"}, "", -1, false, false, false, "", "resume requires an incomplete archive directory"},
        {{"ovl", "resume", "d", "--drive"}, "", -1, false, false, false, "", "missing value for --drive"},
        {{"ovl", "resume", "d", "--drive", "two"}, "", -1, false, false, false, "", "invalid integer for --drive: two"},
        {{"ovl", "resume", "d", "--signer"}, "", -1, false, false, false, "", "missing value for --signer"},
        {{"ovl", "resume", "d", "--skip-par2"}, "", -1, false, false, false, "", "unknown argument: --skip-par2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.args));
        // Both branches compare the message, so neither outcome can pass by accident: a parse that
        // succeeds where an error was expected fails on the first check, and an unexpected
        // ToolError fails against the empty message.
        try {
            const capture::ResumeRequest r = parseResumeArguments(k.args);
            EXPECT_STREQ(k.message, "");
            EXPECT_EQ(r.archiveDir, core::folderPathFromUtf8(k.dir));  // the folder in its one form
            // A command line without --drive must yield -1, which keeps "not given" apart from a
            // real drive number.
            EXPECT_EQ(r.driveNumber, k.drive);
            EXPECT_EQ(r.allowSourceMismatch, k.mismatch);
            EXPECT_EQ(r.allowLowSpace, k.lowSpace);
            EXPECT_EQ(r.allowSystemDrive, k.systemDrive);
            EXPECT_EQ(r.signer, k.signer);
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }
}

}  // namespace
}  // namespace ovl::commands
