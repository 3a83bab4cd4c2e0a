/*
 * Runs the interactive set-up on string streams: a typed script goes in, and the tests check the
 * answers, the prompt text and the archive options that reach the start callback. The prompt
 * helpers are tested on their own first; then runInteractiveMode runs against a fake machine whose
 * drive list, working directory and archive start are lambdas. A script must hold one line for
 * each question asked, in order, because one that runs short turns into the error for ended input.
 * The cancel case needs a read that blocks and a process that exits, so it runs in a death-test
 * child.
 */
#include "commands/interactive_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/console_input.h"
#include "core/control.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::commands {
namespace {

// Streams cannot be copied, so io only refers to in and out. They are declared above io because
// members are constructed in declaration order.
struct Console {
    std::istringstream in;
    std::ostringstream out;
    ConsoleIo io{in, out};
    explicit Console(const std::string& typed) : in(typed) {}
};

TEST(InteractivePrompts, ANumberMustBeWholeAndInRange) {
    // The last row is one long conversation: a leading space, a trailing letter, a plus sign, an
    // empty line, 11, -1 and a value one past the 32-bit range are each refused and asked again
    // until 7 is accepted. The row "10" has no newline, so a last line cut off by the end of input
    // still counts.
    const std::pair<std::string, std::int32_t> accepted[] = {
        {"3\n", 3}, {"-0\n", 0}, {"0\n", 0}, {"10", 10}, {" 3\n3x\n+3\n\n11\n-1\n2147483648\n7\n", 7},
    };
    for (const auto& [typed, value] : accepted) {
        Console c(typed);
        EXPECT_EQ(promptNumberInRange(c.io, "N: ", 0, 10), value) << typed;
    }
    // Two refused lines and one accepted give three prompts and two messages. The typed newline
    // never reaches out, which is why each message follows its prompt on the same line.
    Console c(" 3\n3x\n5\n");
    promptNumberInRange(c.io, "N: ", 0, 10);
    EXPECT_EQ(c.out.str(), "N:   Enter a number between 0 and 10.\nN:   Enter a number between 0 and 10.\nN: ");

    // Both bounds may be negative, and the lower one is itself an accepted answer.
    Console negative("-5\n");
    EXPECT_EQ(promptNumberInRange(negative.io, "N: ", -5, -1), -5);
}

TEST(InteractivePrompts, EndOfInputEndsThePromptInsteadOfLooping) {
    // Three ways to run dry: nothing typed, one refused word, and two refused empty lines. After a
    // refusal the next read meets the end of the stream, where asking again would never finish.
    for (const std::string typed : {"", "x\n", "\n\n"}) {
        Console c(typed);
        EXPECT_EQ(test::errorOf([&] { promptNumberInRange(c.io, "Select drive number: ", 0, 3); }),
                  "input ended before an answer was given at the prompt: Select drive number:")
            << typed;
    }
    // The default belongs to an empty line, not to ended input: with the default at yes, an empty
    // stream must still fail rather than start an archive.
    Console yes("");
    EXPECT_EQ(test::errorOf([&] { promptYesNo(yes.io, "Start archive? [Y/n]: ", true); }),
              "input ended before an answer was given at the prompt: Start archive? [Y/n]:");
}

// A prompt on a console whose writer stays open and silent, as a person at the console is, after
// a cancel: exits 4 with the cancel's words, 2 with an ordinary error's, 0 with an answer.
[[noreturn]] void promptAfterACancel(const std::filesystem::path& control) {
    int ends[2];
    // Exit code 1 is none of the codes described above, so a failed pipe cannot pass for an
    // outcome of the prompt.
    if (::pipe(ends) != 0) std::exit(1);
    // Only the read end is used. The write end stays open in this process and nothing is written
    // to it, so a plain read would wait instead of reporting the end of input.
    core::CancellableInputBuffer typed(ends[0]);
    std::istream in(&typed);
    std::ostringstream out;
    ConsoleIo io{in, out};
    core::setControlDirectory(control);
    // The file named cancel in the control directory is the request itself. The temporary stream
    // closes at the end of this statement, so the file exists before the prompt starts to wait.
    std::ofstream(control / "cancel") << "";
    // Handlers are tried in order, so the one for the cancel comes first; a handler for a more
    // general error ahead of it could take the cancel and change the exit code.
    try {
        promptYesNo(io, "Start archive? [Y/n]: ", true);
    } catch (const CancelledError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(4);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::exit(2);
    }
    std::exit(0);
}

// A cancel while a prompt waits ends the run with the cancel's own words, not as input that ended.
TEST(InteractivePromptsDeathTest, ACancelEndsAPromptThatWaits) {
    test::TempDir control;
    // The prompt goes to a string stream, so the anchored pattern can demand that the cancel's
    // words are all there is on standard error.
    EXPECT_EXIT(promptAfterACancel(control.path()), testing::ExitedWithCode(4),
                "^cancelled by user during the interactive set-up\n$");
}

TEST(InteractivePrompts, YesNoLooksAtTheFirstCharacter) {
    // Each row holds the typed line, the default and the expected answer. An empty line takes the
    // default; otherwise y or Y as the first character means yes and the other characters tried
    // mean no. So "yolo" is a yes, while " y" is a no even with a default of yes, because it
    // starts with a space.
    const std::tuple<std::string, bool, bool> cases[] = {
        {"\n", true, true},      {"\n", false, false},  {"y\n", false, true},  {"Yes please\n", false, true},
        {"yolo\n", false, true}, {"no\n", true, false}, {" y\n", true, false}, {"N\n", true, false},
    };
    for (const auto& [typed, defaultAnswer, expected] : cases) {
        Console c(typed);
        EXPECT_EQ(promptYesNo(c.io, "? ", defaultAnswer), expected) << typed;
    }
    // Only the newline is taken off the line; the spaces and the carriage return stay for the
    // caller to deal with.
    Console line("  keep  \r\n");
    EXPECT_EQ(readConsoleLine(line.io, "> "), "  keep  \r");
}

// Model and serial are built from the number, so drive 2 must appear as "Model 2" and "S2". The
// size is 1073741824 bytes, which the listing shows as 1.00 GiB.
sources::DriveInfo drive(std::int32_t number, bool system, bool removable = false) {
    sources::DriveInfo d;
    d.number = number;
    d.model = "Model " + std::to_string(number);
    d.serial = "S" + std::to_string(number);
    d.bus = "USB";
    d.size = 1ull << 30;
    d.isSystem = system;
    d.removable = removable;
    return d;
}

// The numbers 0 and 2 leave a gap on purpose for the tests: 1 lies within the range the prompt
// accepts, yet no drive has it.
struct FakeMachine {
    std::vector<sources::DriveInfo> drives{drive(0, true), drive(2, false, true)};
    // Stays empty until startArchive is called, so it tells both whether a capture was started and
    // with which options.
    std::optional<capture::ArchiveOptions> started;

    // The lambdas hold this pointer, so the machine must outlive the services made from it. The
    // drive list is read at each call, so a test may change drives beforehand.
    InteractiveServices services() {
        InteractiveServices s;
        s.enumerateDrives = [this] { return drives; };
        s.startArchive = [this](const capture::ArchiveOptions& o) { started = o; };
        s.currentDirectory = [] { return std::filesystem::path("/work/here"); };
        return s;
    }
};

TEST(InteractiveSetup, WalksThroughTheChoicesAndStartsTheCapture) {
    FakeMachine setup;
    // In order: 5 is refused as out of range, 2 picks the drive, then come the output directory,
    // the label and the notes, and the final empty line accepts the default yes.
    Console c("5\n2\n/archives\nCamera card\nfrom the shoebox\n\n");
    capture::ArchiveOptions options;
    // These are set explicitly because the summary prints them; the expected text then does not
    // depend on the defaults.
    options.zstd_level = 3;
    options.zstd_threads = 2;
    options.zstd_long = capture::LongMatchingMode::Off;
    options.par2_redundancy_percent = 15;
    EXPECT_EQ(runInteractiveMode(options, c.io, setup.services()), 0);
    // The whole transcript is compared, so a change to any wording, column or blank line shows up
    // here.
    EXPECT_EQ(c.out.str(),
              "\n=== Ostrandvale \xe2\x80\x94 Interactive Mode ===\n\n"
              "Available drives:\n\n"
              "  NUM   SIZE       BUS        SERIAL               MODEL\n"
              "  ---   ----       ---        ------               -----\n"
              "  0     1.00 GiB   USB        S0                   Model 0 [SYSTEM]\n"
              "  2     1.00 GiB   USB        S2                   Model 2 [REMOVABLE]\n"
              "\n"
              "Select drive number:   Enter a number between 0 and 2.\n"
              "Select drive number: \n"
              "  Selected: PhysicalDrive2 -- Model 2 (1.00 GiB)\n\n"
              "Output directory [default: current directory]: "
              "Label (short name for this drive): "
              "Notes (optional, press Enter to skip): "
              "\n  --- Summary ---\n"
              "  Drive:  PhysicalDrive2 -- Model 2\n"
              "  Size:   1.00 GiB\n"
              "  Output: /archives\n"
              "  Label:  Camera card\n"
              "  Compression: zstd level 3, 2 threads, long-distance matching off\n"
              "  PAR2 redundancy: 15%\n\n"
              "Start archive? [Y/n]: \n");
    // A fatal check, because the lines below dereference the optional.
    ASSERT_TRUE(setup.started);
    EXPECT_EQ(setup.started->drive_number, 2);
    EXPECT_EQ(setup.started->out_dir, std::filesystem::path("/archives"));
    EXPECT_EQ(setup.started->label, "Camera card");
    EXPECT_EQ(setup.started->notes, "from the shoebox");
    // Drive 2 is not the system drive, so neither the permission nor the consistency mode is
    // changed.
    EXPECT_FALSE(setup.started->allow_system_drive);
    EXPECT_EQ(setup.started->consistency_mode, sources::ConsistencyMode::Strict);
}

TEST(InteractiveSetup, ASelectedNumberThatIsNotListedFails) {
    FakeMachine setup;
    // The range check lets 1 through, and the lookup among the listed drives then refuses it.
    Console c("1\n");
    capture::ArchiveOptions options;
    EXPECT_EQ(test::errorOf([&] { runInteractiveMode(options, c.io, setup.services()); }), "drive 1 not found");
    // With no drives the run fails before its first question: the input is empty too, yet the
    // error is not the one for ended input.
    setup.drives.clear();
    Console none("");
    EXPECT_EQ(test::errorOf([&] { runInteractiveMode(options, none.io, setup.services()); }),
              "no physical drives found");
}

TEST(InteractiveSetup, TheSystemDriveNeedsAConfirmation) {
    // Enter alone declines here, since this question defaults to no, unlike the one that starts
    // the archive.
    for (const std::string answer : {"\n", "n\n"}) {
        FakeMachine setup;
        Console c("0\n" + answer);
        capture::ArchiveOptions options;
        // Declining is an ordinary ending with code 0, not an error.
        EXPECT_EQ(runInteractiveMode(options, c.io, setup.services()), 0);
        EXPECT_FALSE(setup.started);
        const std::string out = c.out.str();
        EXPECT_NE(out.find("\n  WARNING: Drive 0 is the SYSTEM drive.\n"
                           "  Imaging a live system drive may produce an inconsistent image.\n\n"
                           "  Proceed anyway? [y/N]: Cancelled.\n"),
                  std::string::npos)
            << out;
    }

    // Confirmed, with the options of the command line kept and no further questions for them.
    FakeMachine setup;
    // The first y accepts the system drive and the second starts the archive. A question about the
    // directory, label or notes would use up the second y and leave the start question without
    // input.
    Console c("0\ny\ny\n");
    capture::ArchiveOptions options;
    options.out_dir = "/given";
    options.label = "given label";
    options.notes = "given notes";
    EXPECT_EQ(runInteractiveMode(options, c.io, setup.services()), 0);
    ASSERT_TRUE(setup.started);
    EXPECT_TRUE(setup.started->allow_system_drive);
    // Confirming a system drive turns the default Strict mode into Live.
    EXPECT_EQ(setup.started->consistency_mode, sources::ConsistencyMode::Live);
    EXPECT_EQ(setup.started->label, "given label");
    const std::string out = c.out.str();
    EXPECT_NE(out.find("  Output directory: /given\n"), std::string::npos);
    EXPECT_EQ(out.find("Label (short"), std::string::npos);
    EXPECT_EQ(out.find("Notes (optional"), std::string::npos);
    EXPECT_NE(out.find("  Label:  given label\n"), std::string::npos);

    // Snapshot consistency is kept for a system drive.
    FakeMachine snapshot;
    // After the confirmation, four empty lines answer the directory, label, notes and start
    // questions with their defaults.
    Console s("0\ny\n\n\n\n\n");
    capture::ArchiveOptions snapshotOptions;
    snapshotOptions.consistency_mode = sources::ConsistencyMode::Snapshot;
    runInteractiveMode(snapshotOptions, s.io, snapshot.services());
    ASSERT_TRUE(snapshot.started);
    EXPECT_EQ(snapshot.started->consistency_mode, sources::ConsistencyMode::Snapshot);
    EXPECT_EQ(snapshot.started->out_dir, std::filesystem::path("/work/here"));
    EXPECT_NE(s.out.str().find("  Label:  (none)\n"), std::string::npos);
}

TEST(InteractiveSetup, CancellingOrEndingTheInputStartsNothing) {
    // The first row answers the last question with no, which is no error, so its expected text is
    // empty. The others run out at the label and at the start question.
    const std::pair<std::string, std::string> cases[] = {
        {"2\n/a\nlabel\nnotes\nno\n", ""},
        {"2\n/a\n", "input ended before an answer was given at the prompt: Label (short name for this drive):"},
        {"2\n/a\nl\nn\n", "input ended before an answer was given at the prompt: Start archive? [Y/n]:"},
    };
    for (const auto& [typed, error] : cases) {
        FakeMachine setup;
        Console c(typed);
        capture::ArchiveOptions options;
        EXPECT_EQ(test::errorOf([&] { runInteractiveMode(options, c.io, setup.services()); }), error) << typed;
        EXPECT_FALSE(setup.started) << typed;
    }

    FakeMachine setup;
    Console c("2\n/a\nl\nn\ny\n");
    capture::ArchiveOptions options;
    options.zstd_level = 99;  // checked only after the confirmation
    // The level is refused after the yes but ahead of startArchive, so started stays empty.
    EXPECT_EQ(test::errorOf([&] { runInteractiveMode(options, c.io, setup.services()); }),
              "--zstd-level must be between 1 and 22");
    EXPECT_FALSE(setup.started);
}

}  // namespace
}  // namespace ovl::commands
