/*
 * Drives runCli in-process with a hand-built Dispatcher and checks the exit code and the text on
 * each stream. A test takes a fresh table from testDispatcher, replaces the hooks or entries it
 * cares about, and passes it to run, which captures both streams around the call. The lambdas
 * record what reached them in locals of the test, so a test can also prove that a handler,
 * precheck or relaunch did not happen. The recovery engine is state of the whole process and has
 * to be reset between runs. One test reads the real command table through findCommandRecord
 * instead.
 */
#include "commands/cli.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/tool_error.h"
#include "commands/command_table.h"
#include "commands/usage.h"
#include "integrity/recovery_engine.h"

namespace ovl::commands {
namespace {

// Builds a table with one entry per kind of result: a plain code, a particular exception type, or
// a need for root. It is returned by value, so a test can change its copy without affecting the
// others.
Dispatcher testDispatcher() {
    Dispatcher d;
    // The throwing lambdas spell out "-> int" because a body that only throws would otherwise
    // deduce void.
    d.commands = {
        {"ok", [](const Args&) { return 0; }},
        {"seven", [](const Args&) { return 7; }},
        {"tool", [](const Args&) -> int { throw ToolError("tool failed: /x"); }},
        {"cancel", [](const Args&) -> int { throw CancelledError("cancelled by user during test"); }},
        {"gone", [](const Args&) -> int { throw DeviceDisconnectedError("device gone"); }},
        {"other", [](const Args&) -> int { throw std::runtime_error("boom"); }},
        {.word = "inspect", .handler = [](const Args&) { return 0; }, .rights = CommandRights::needsRoot},
        {.word = "archive", .handler = [](const Args&) { return 0; }, .rights = CommandRights::needsRoot},
    };
    // Unelevated by default, so the needsRoot entries take the rights path unless a test overrides
    // this.
    d.isElevated = [] { return false; };
    return d;
}

// The entry of a word in a test dispatcher, to give it checks of its own.
CommandRecord& entryOf(Dispatcher& d, const std::string& word) {
    // The reference points into d.commands; callers assign through it at once and do not keep it.
    for (CommandRecord& entry : d.commands) {
        if (entry.word == word) return entry;
    }
    // A misspelt word stops the test here instead of silently leaving an entry unchanged.
    throw std::logic_error("no entry " + word);
}

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// Assertions belong after this returns, because anything printed during the call ends up in the
// captured text. It relies on runCli turning failures into codes: an exception escaping it would
// skip the two calls that end the capture.
Outcome run(const Args& args, const Dispatcher& d) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = runCli(args, d);
    Outcome o{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return o;
}

// Codes returned by a handler pass through unchanged (7 stays 7), while exceptions are mapped by
// type: 2 for tool and device errors, 4 for cancellation, 3 for anything unexpected. Words match
// case-sensitively, so "HELP" is an unknown command with code 1.
TEST(Dispatch, MapsEachOutcomeToItsExitCode) {
    struct Case {
        const char* word;
        int code;
        const char* logged;  // expected in standard error, or empty
    } cases[] = {
        {"ok", 0, ""},
        {"seven", 7, ""},
        {"tool", 2, "ERROR tool failed: /x"},
        {"cancel", 4, "ERROR cancelled by user during test"},
        {"gone", 2, "ERROR device gone"},
        {"other", 3, "ERROR unexpected: boom"},
        {"help", 0, ""},
        {"--help", 0, ""},
        {"-h", 0, ""},
        {"HELP", 1, "unknown command: HELP\n\n"},
        {"nosuch", 1, "unknown command: nosuch\n\n"},
    };
    for (const auto& c : cases) {
        const auto o = run({"ovl", c.word}, testDispatcher());
        EXPECT_EQ(o.code, c.code) << c.word;
        // An empty expectation means standard error is not checked, not that it must be silent.
        if (*c.logged) {
            EXPECT_NE(o.err.find(c.logged), std::string::npos) << c.word << ": " << o.err;
        }
    }
}

TEST(Dispatch, PrintsUsageWithoutACommandAndOnHelp) {
    auto o = run({"ovl"}, testDispatcher());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, usageText());
    o = run({"ovl", "help"}, testDispatcher());
    EXPECT_EQ(o.out, usageText());
    o = run({"ovl", "nosuch"}, testDispatcher());
    // Compared as a whole: the complaint goes to standard error without an "ERROR" prefix, and the
    // usage text goes to standard output.
    EXPECT_EQ(o.err, "unknown command: nosuch\n\n");
    EXPECT_EQ(o.out, usageText());
}

TEST(Dispatch, HelpForOneCommandPrintsItsUsageWithoutRunningIt) {
    Dispatcher d = testDispatcher();
    // One flag is shared by the browse handler, the relaunch hook and the archive precheck, so a
    // single check at the end covers all three. The needsRoot commands in the table would
    // otherwise reach the relaunch, as the dispatcher is unelevated.
    bool ran = false;
    d.commands.push_back({"browse", [&](const Args&) {
                              ran = true;
                              return 2;
                          }});
    d.relaunchElevated = [&] {
        ran = true;
        return 2;
    };
    entryOf(d, "archive").precheck = [&](const Args&) { ran = true; };
    struct Case {
        Args args;
        int code;
        std::string out;  // expected standard output
        const char* err;  // expected in standard error, or empty
    } cases[] = {
        {{"ovl", "browse", "--help"}, 0, commandUsageText("browse"), ""},
        {{"ovl", "browse", "-h"}, 0, commandUsageText("browse"), ""},
        {{"ovl", "help", "browse"}, 0, commandUsageText("browse"), ""},
        {{"ovl", "--help", "inspect"}, 0, commandUsageText("inspect"), ""},
        {{"ovl", "inspect", "--help"}, 0, commandUsageText("inspect"), ""},
        {{"ovl", "archive", "--help", "--drive", "1"}, 0, commandUsageText("archive"), ""},
        {{"ovl", "help", "verify"}, 0, commandUsageText("verify"), ""},  // described, though not in this table
        {{"ovl", "ok", "--help"}, 0, usageText(), ""},                   // in the table, not described
        {{"ovl", "help", "nosuch"}, 1, usageText(), "unknown command: nosuch\n\n"},
        {{"ovl", "help"}, 0, usageText(), ""},
    };
    for (const auto& c : cases) {
        const auto o = run(c.args, d);
        EXPECT_EQ(o.code, c.code) << c.args[1] << " " << c.args.back();
        EXPECT_EQ(o.out, c.out) << c.args[1] << " " << c.args.back();
        if (*c.err) {
            EXPECT_EQ(o.err, c.err);
        }
    }
    EXPECT_FALSE(ran);
    // Guards the comparisons above: if the browse text were empty, they would pass with nothing
    // printed.
    EXPECT_NE(commandUsageText("browse"), "");
}

TEST(Dispatch, HandlerSeesArgumentsWithoutGlobalOptions) {
    Dispatcher d = testDispatcher();
    Args seen;
    d.commands.push_back({"echo", [&](const Args& a) {
                              seen = a;
                              return 0;
                          }});
    std::string controlDir;
    d.controlDirectory = [&](const std::string& dir) { controlDir = dir; };
    // The option is given once before and once after the command word. Both pairs are removed, the
    // last value "/c2" wins, and the unrelated "--x" stays for the handler.
    const auto o = run({"ovl", "--control-dir", "/ctl", "echo", "--x", "--control-dir", "/c2", "y"}, d);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(seen, (Args{"ovl", "echo", "--x", "y"}));
    EXPECT_EQ(controlDir, "/c2");
}

// These faults carry the "ERROR" prefix but end with 1, unlike a ToolError from a handler, which
// ends with 2. In the repeated-option case the path is the running test binary, which exists on
// Linux, so only the repetition is at fault.
TEST(GlobalOptions, FaultsEndWithExitCodeOne) {
    struct Case {
        Args args;
        const char* message;
    } cases[] = {
        {{"ovl", "ok", "--control-dir"}, "missing value for --control-dir"},
        {{"ovl", "ok", "--recovery-engine"}, "missing value for --recovery-engine"},
        {{"ovl", "--recovery-engine", "/proc/self/exe", "ok", "--recovery-engine", "/proc/self/exe"},
         "--recovery-engine may be supplied only once"},
        {{"ovl", "--recovery-engine", "/nonexistent/engine", "ok"},
         "--recovery-engine is not a file: /nonexistent/engine"},
        // An empty value names nothing: neither the built-in engine nor the working folder.
        {{"ovl", "--recovery-engine", "", "ok"}, "the value of --recovery-engine is empty; it must name a path"},
        {{"ovl", "ok", "--control-dir", ""},
         "the value of --control-dir is empty; it must name a folder (\".\" is the working folder)"},
    };
    for (const auto& c : cases) {
        const auto o = run(c.args, testDispatcher());
        integrity::resolveRecoveryEngine("");  // the engine is the process's: none for the next run
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.err.find(std::string("ERROR ") + c.message), std::string::npos) << o.err;
    }
}

TEST(Elevation, RefusedWithoutRelaunchAndRelaunchedWhenPossible) {
    Dispatcher d = testDispatcher();
    auto o = run({"ovl", "inspect"}, d);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("run it as root (for example with sudo)"), std::string::npos);

    // The relaunched process's code becomes the result: 5 can only come from the hook, since the
    // inspect handler returns 0.
    int relaunches = 0;
    d.relaunchElevated = [&] {
        ++relaunches;
        return 5;
    };
    o = run({"ovl", "inspect"}, d);
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(relaunches, 1);

    // A result of -1 is not passed on as an exit code; it means the prompt was declined and is
    // reported as 2.
    d.relaunchElevated = [] { return -1; };
    o = run({"ovl", "inspect"}, d);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("sudo prompt was cancelled. Cannot proceed without administrator privileges."),
              std::string::npos);

    // The hook still returns -1 here, so a result of 0 shows that an elevated run goes straight to
    // the handler.
    d.isElevated = [] { return true; };
    EXPECT_EQ(run({"ovl", "inspect"}, d).code, 0);
}

TEST(Elevation, ExemptionsAndPrechecksRunBeforeAnyRelaunch) {
    Dispatcher d = testDispatcher();
    bool relaunched = false;
    d.relaunchElevated = [&] {
        relaunched = true;
        return 0;
    };
    // The size test comes first because a[2] does not exist when the command is given alone.
    entryOf(d, "archive").runsUnelevated = [](const Args& a) { return a.size() > 2 && a[2] == "--from-image"; };
    EXPECT_EQ(run({"ovl", "archive", "--from-image"}, d).code, 0);
    EXPECT_FALSE(relaunched);

    entryOf(d, "archive").precheck = [](const Args&) { throw ToolError("--zstd-level must be between 1 and 22"); };
    entryOf(d, "archive").precheckUnelevatedOnly = true;
    // With "--drive" the exemption above is false, so a relaunch would come next and give 0; the
    // throwing precheck has to stop the run before that.
    const auto o = run({"ovl", "archive", "--drive", "1"}, d);
    EXPECT_EQ(o.code, 2);
    EXPECT_FALSE(relaunched);
    EXPECT_NE(o.err.find("--zstd-level must be between 1 and 22"), std::string::npos);
}

TEST(Elevation, OnlyTheDeviceCommandsNeedIt) {
    const auto needsRoot = [](const char* word) {
        // Looks in the real table. False covers both a word that is not found and one that needs
        // no root, so "Archive" and "archive " show that neither case nor trailing space is
        // forgiven.
        const CommandRecord* record = findCommandRecord(word);
        return record != nullptr && record->rights == CommandRights::needsRoot;
    };
    for (const char* word : {"archive", "resume", "drive-health", "inspect", "mount", "unmount"}) {
        EXPECT_TRUE(needsRoot(word)) << word;
    }
    for (const char* word : {"verify", "browse", "list-drives", "Archive", "archive "}) {
        EXPECT_FALSE(needsRoot(word)) << word;
    }
}

// The real table marks mount as needing root, but this dispatcher has no such entry. The lookup
// therefore fails first, giving 1 rather than the 2 of a refused elevation.
TEST(Elevation, AnUnknownWordIsUnknownWhateverRightsItWouldNeed) {
    Dispatcher d = testDispatcher();
    const auto o = run({"ovl", "mount", "/a"}, d);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("unknown command: mount"), std::string::npos);
}

// Exactly three values must follow the word. Number parsing accepts a leading space, a plus sign
// and trailing characters, so " +7x" passes, while "zz" does not. 99999999999999999999 exceeds 64
// bits and 4294967296 is one past 32 bits, so both count as bad arguments; 65537 fits but is over
// the sector limit of 65536 and gets its own message.
TEST(AllocationWorkerEntry, ChecksItsArgumentsBeforeRunning) {
    Dispatcher d = testDispatcher();
    std::uint32_t sector = 0;
    d.allocationWorker = [&](const std::filesystem::path&, std::uint64_t, std::uint32_t s) {
        sector = s;
        return 0;
    };
    struct Case {
        Args args;
        int code;
        const char* message;
    } cases[] = {
        {{"ovl", "allocation-worker", "/p", "0", "65536"}, 0, ""},
        {{"ovl", "allocation-worker", "/p", " +7x", "512"}, 0, ""},
        {{"ovl", "allocation-worker", "/p", "0", "65537"}, 2, "invalid allocation worker sector size"},
        {{"ovl", "allocation-worker", "/p", "0"}, 2, "invalid allocation worker arguments"},
        {{"ovl", "allocation-worker", "/p", "0", "512", "x"}, 2, "invalid allocation worker arguments"},
        {{"ovl", "allocation-worker", "/p", "zz", "512"}, 2, "invalid allocation worker arguments"},
        {{"ovl", "allocation-worker", "/p", "99999999999999999999", "512"}, 2, "invalid allocation worker arguments"},
        {{"ovl", "allocation-worker", "/p", "0", "4294967296"}, 2, "invalid allocation worker arguments"},
    };
    for (const auto& c : cases) {
        const auto o = run(c.args, d);
        EXPECT_EQ(o.code, c.code) << c.args.size();
        if (*c.message) {
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        }
    }
    // Run again because the last accepted case in the loop left 512 in sector. 65536 needs 17
    // bits, so narrowing to 16 would show up as 0.
    run({"ovl", "allocation-worker", "/p", "0", "65536"}, d);
    EXPECT_EQ(sector, 65536u);
}

TEST(ReaderWorkerEntry, MapsCancelAndFailure) {
    Dispatcher d = testDispatcher();
    // The hook receives the whole command line, so a[2] is the first word after "reader-worker".
    // Its exceptions map to the same codes as those of table handlers, and its own result, 9,
    // passes through.
    d.readerWorker = [](const Args& a, bool&) -> int {
        if (a.size() > 2 && a[2] == "cancel") throw CancelledError("cancelled by user during browse");
        if (a.size() > 2 && a[2] == "fail") throw ToolError("reader-worker only accepts filesystem reading commands");
        return 9;
    };
    EXPECT_EQ(run({"ovl", "reader-worker", "cancel"}, d).code, 4);
    EXPECT_EQ(run({"ovl", "reader-worker", "fail"}, d).code, 2);
    EXPECT_EQ(run({"ovl", "reader-worker", "browse"}, d).code, 9);
}

TEST(UpdateNotice, RunsOnlyAfterSuccessAndNeverChangesTheCode) {
    Dispatcher d = testDispatcher();
    std::vector<std::string> notices;
    // The word is recorded before the throw, so the test sees the call even though the exception
    // must be swallowed and the code stay 0.
    d.announceUpdate = [&](const std::string& word) {
        notices.push_back(word);
        throw std::runtime_error("network down");
    };
    EXPECT_EQ(run({"ovl", "ok"}, d).code, 0);
    EXPECT_EQ(run({"ovl", "seven"}, d).code, 7);
    EXPECT_EQ(run({"ovl", "tool"}, d).code, 2);
    // "seven" returns normally yet leaves no notice: success here means code 0, not merely the
    // absence of an exception.
    EXPECT_EQ(notices, (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace ovl::commands
