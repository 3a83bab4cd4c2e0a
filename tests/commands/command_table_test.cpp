/*
 * Holds the command records to what is said about them elsewhere and to how the dispatcher obeys
 * them. The first tests compare each public record's options with its usage text and with
 * docs/COMMANDS.md, read from the source tree, so a new option has to be added in all three
 * places. Further tests pin the words, rights and refusal texts of the records themselves and the
 * README sentence about root. The last ones run dispatchCommand over copies of the real records
 * whose handlers are replaced by counters, so exit code, standard error and number of runs show
 * what was refused and what was let through.
 */
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "capture/journal/journal_writer.h"
#include "capture/options/capture_option_table.h"
#include "commands/usage.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::commands {
namespace {

constexpr CommandRights either = CommandRights::either;
constexpr CommandRights needsRoot = CommandRights::needsRoot;
constexpr CommandRights refusesRoot = CommandRights::refusesRoot;

// These texts are repeated here on purpose of comparison: the dispatch tests look for "ERROR ",
// the text and a line feed in one piece, so a changed wording in the program has to be changed
// here as well.
constexpr const char* kRootNeeded = "administrator privileges required; run it as root (for example with sudo)";
constexpr const char* kReadingRefusal =
    "browse and extract-files must run from a terminal without administrator or root privileges";
constexpr const char* kCatalogRefusal = "filesystem cataloging must run unelevated";

// True when `text` names `option` whole: "--require" is not named by "--require-signature".
bool namesOption(std::string_view text, std::string_view option) {
    // Lower-case letters, digits and the hyphen continue an option word; a space, bracket,
    // backquote, upper-case letter or the like ends it.
    const auto partOfWord = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    // A hit inside a longer word does not end the search. In "--require-signature | --require" the
    // hit at 0 is followed by a hyphen and passed over, and the search goes on from 1 to find the
    // whole word at the end.
    for (std::size_t at = text.find(option); at != std::string_view::npos; at = text.find(option, at + 1)) {
        const std::size_t end = at + option.size();
        // The start and the end of the text count as word borders, and testing them first keeps
        // both index expressions inside the text.
        if ((at == 0 || !partOfWord(text[at - 1])) && (end == text.size() || !partOfWord(text[end]))) return true;
    }
    return false;
}

// The top-level items of docs/COMMANDS.md that show "`ostrandvale-cli <word> ...", each with its
// line breaks and indents made single spaces.
std::string guideItemsOf(const std::string& word) {
    std::ifstream in(std::string(OVL_SOURCE_DIR) + "/docs/COMMANDS.md");
    // EXPECT does not stop the function: with an unreadable guide it goes on and returns an empty
    // string, so the caller's own checks fail too.
    EXPECT_TRUE(in) << "docs/COMMANDS.md";
    std::vector<std::string> items;
    for (std::string line; std::getline(in, line);) {
        // Only a dash in the first column opens an item; an indented one is joined to the item
        // above it, so options listed in a nested list count for their command.
        if (line.starts_with("- ")) {
            items.emplace_back(line);
        } else if (line.starts_with("#")) {
            // A heading opens an empty item, so that the text below it is not joined to the last
            // list item of the section before.
            items.emplace_back();
        } else if (!items.empty()) {
            // Blank lines give npos and add nothing. Text before the first item or heading is
            // dropped, as there is no item to hold it.
            const std::size_t text = line.find_first_not_of(' ');
            if (text != std::string::npos) items.back() += " " + line.substr(text);
        }
    }
    std::string found;
    // The opening backquote is part of the search text, so a mention in running prose, outside a
    // code span, does not count.
    const std::string shown = "`ostrandvale-cli " + word;
    for (const std::string& item : items) {
        for (std::size_t at = item.find(shown); at != std::string::npos; at = item.find(shown, at + 1)) {
            // The word must end here: for "archive", a span that goes on with "archive-" is not
            // taken. A match at the very end of the item gives a null character and is not taken
            // either.
            const char next = at + shown.size() < item.size() ? item[at + shown.size()] : '\0';
            if (next == ' ' || next == '`') {
                found += item + "\n";
                // One match is enough; without the break, an item that shows the command twice
                // would be added twice.
                break;
            }
        }
    }
    return found;
}

TEST(CommandRecords, EveryAcceptedOptionIsInItsUsageAndInTheCommandsGuide) {
    std::size_t checked = 0;
    for (const CommandRecord& record : commandRecords()) {
        if (record.internal) continue;
        const std::string usage = commandUsageText(record.word);
        const std::string guide = guideItemsOf(record.word);
        EXPECT_NE(usage, "") << record.word;
        EXPECT_NE(guide, "") << record.word << " has no item in docs/COMMANDS.md";
        // A record without an options function has nothing more to compare, but its usage and its
        // guide item have been required by now.
        if (record.options == nullptr) continue;
        for (std::string_view option : record.options()) {
            EXPECT_TRUE(namesOption(usage, option)) << record.word << " " << option << " is not in its usage";
            EXPECT_TRUE(namesOption(guide, option)) << record.word << " " << option << " is not in docs/COMMANDS.md";
            ++checked;
        }
    }
    // The parsers' tables are read, not an empty list: the capture alone takes thirty words.
    EXPECT_GT(checked, 80u);
}

// Where the guide shows a command line ("`ostrandvale-cli <word> ...`"), each "--option <value>"
// in it has the usage's own value word: the two tell one story.
TEST(CommandRecords, TheCommandsGuideNamesAnOptionsValueAsTheUsageDoes) {
    // Matches an option, one space and a value in angle brackets. A switch has no bracket after it
    // and is left to the test above.
    const std::regex valued("--[a-z0-9-]+ <[^>]+>");
    std::size_t checked = 0;
    for (const CommandRecord& record : commandRecords()) {
        if (record.internal) continue;
        const std::string usage = commandUsageText(record.word);
        const std::string guide = guideItemsOf(record.word);
        // The optional group has to begin with a space, which keeps longer command words out, and
        // it cannot run past the closing backquote, so each match is one code span.
        const std::regex shown("`ostrandvale-cli " + record.word + "( [^`]*)?`");
        for (auto line = std::sregex_iterator(guide.begin(), guide.end(), shown); line != std::sregex_iterator();
             ++line) {
            // The iterators below point into this string, so it needs a name that outlives the
            // inner loop; iterating over a temporary would leave them dangling.
            const std::string text = line->str();
            for (auto it = std::sregex_iterator(text.begin(), text.end(), valued); it != std::sregex_iterator(); ++it) {
                // Option and value word are looked up as one piece, so the same option with a
                // different value word in the usage fails.
                EXPECT_NE(usage.find(it->str()), std::string::npos)
                    << record.word << ": docs/COMMANDS.md shows " << it->str() << ", its usage does not";
                ++checked;
            }
        }
    }
    // Keeps the test from passing without comparing anything, for example if the guide changed its
    // way of writing command lines.
    EXPECT_GT(checked, 20u);
}

// An archive option that takes a value shows it in the usage; a switch shows its word alone.
TEST(CommandRecords, ArchiveOptionsThatTakeAValueShowOne) {
    const CommandRecord* archive = findCommandRecord("archive");
    ASSERT_NE(archive, nullptr);
    std::map<std::string, std::string> shown;
    for (const UsageOption& option : archive->section.options) {
        const std::string text = option.text;
        // The key is the text up to the first space. A switch has no space, so find gives npos and
        // substr returns the whole text, which makes key and value equal.
        shown[text.substr(0, text.find(' '))] = text;
    }
    for (const capture::capture_options::CaptureOption& option : capture::capture_options::table()) {
        // Table entries without a word cannot be typed on the command line and so need no usage
        // row.
        if (option.word.empty()) continue;
        const auto row = shown.find(std::string(option.word));
        // This must stop the test, because the row is dereferenced two lines below.
        ASSERT_NE(row, shown.end()) << option.word << " has no row in ARCHIVE OPTIONS";
        const bool takesValue = option.form != capture::capture_options::ValueForm::flag;
        // A row equal to the bare word shows no value and a longer row does; the comparison fails
        // both for a switch with a value and for a valued option without one.
        EXPECT_EQ(row->second != option.word, takesValue) << row->second;
    }
}

// The two false cases fail in different ways. In "[--require-signature]" the option is found at 1,
// but the hyphen at 10 continues the word. In "--require-trusted-signature" it is not found at
// all, since only one hyphen stands before "trusted".
TEST(CommandRecords, OptionsAreNamedWhole) {
    const struct {
        const char* text;
        const char* option;
        bool named;
    } cases[] = {
        {"[--require | --require-signature]", "--require", true}, {"[--require-signature]", "--require", false},
        {"`--trusted <fingerprint>`", "--trusted", true},         {"--require-trusted-signature", "--trusted", false},
        {"--allow-low-space)", "--allow-low-space", true},
    };
    for (const auto& c : cases) EXPECT_EQ(namesOption(c.text, c.option), c.named) << c.text << " " << c.option;
}

TEST(CommandRecords, EachWordOnceWithItsOwnUsageLines) {
    std::map<std::string, int> seen;
    for (const CommandRecord& record : commandRecords()) {
        // The count is raised before it is compared, so the first sight of a word gives 1 and a
        // duplicate gives 2 and fails.
        EXPECT_EQ(++seen[record.word], 1) << record.word;
        // Checks both directions: reader-worker has no handler and every other record has one.
        EXPECT_EQ(record.handler == nullptr, record.word == "reader-worker") << record.word;
        // A section has a title exactly when it has options, so neither an empty headed section
        // nor untitled options can occur.
        EXPECT_EQ(record.section.title == nullptr, record.section.options.empty()) << record.word;
        ASSERT_FALSE(record.synopses.empty()) << record.word;
        for (const UsageSynopsis& synopsis : record.synopses) {
            // The space after the word matters: without it a synopsis of a longer command that
            // begins with the same letters would pass.
            EXPECT_TRUE(std::string(synopsis.text).starts_with(record.word + " ") || synopsis.text == record.word)
                << synopsis.text;
        }
    }
    // Lookup is exact: it neither folds case nor trims spaces.
    EXPECT_EQ(findCommandRecord("Browse"), nullptr);
    EXPECT_EQ(findCommandRecord("browse "), nullptr);
}

TEST(CommandRecords, RightsAreThoseOfTheDevicesAndTheImageParsers) {
    // Only the commands that are not open to both are listed. A record missing from this map is
    // expected to be either, so a new command with other rights fails until it is added here.
    const std::map<std::string, CommandRights> rights = {
        {"archive", needsRoot},          {"resume", needsRoot},          {"drive-health", needsRoot},
        {"inspect", needsRoot},          {"mount", needsRoot},           {"unmount", needsRoot},
        {"browse", refusesRoot},         {"extract-files", refusesRoot}, {"catalog-files", refusesRoot},
        {"catalog-worker", refusesRoot},
    };
    for (const CommandRecord& record : commandRecords()) {
        const auto listed = rights.find(record.word);
        EXPECT_EQ(record.rights, listed == rights.end() ? either : listed->second) << record.word;
        // A command has a root refusal text exactly when it refuses root.
        EXPECT_EQ(record.rootRefusal.empty(), record.rights != refusesRoot) << record.word;
        // An exemption from needing root makes sense only for a command that needs it.
        if (record.rights != needsRoot) {
            EXPECT_FALSE(record.runsUnelevated) << record.word;
        }
        // The runs a command exempts are named in words for doctor's warning, and only those.
        EXPECT_EQ(record.unelevatedRuns.empty(), !record.runsUnelevated) << record.word;
    }
}

// The words in backquotes, in order.
std::vector<std::string> quotedWords(const std::string& text) {
    std::vector<std::string> words;
    for (std::size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
        const std::size_t end = text.find('`', at + 1);
        // A last backquote without a partner ends the list and yields no word.
        if (end == std::string::npos) break;
        words.push_back(text.substr(at + 1, end - at - 1));
        // Moves on to the closing backquote, so the next search starts behind it; otherwise it
        // would be read as an opening one. In "`a`, `b`" the pairs are 0 and 2, then 5 and 7.
        at = end;
    }
    return words;
}

// The README says which reading commands refuse root and which run as root too: the records
// decide, so the sentence names exactly the commands that refuse it.
TEST(CommandRecords, TheReadmeNamesTheCommandsThatRefuseRoot) {
    std::ifstream in(std::string(OVL_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md";
    std::stringstream read;
    read << in.rdbuf();
    std::string readme = read.str();
    // The sentence may be wrapped anywhere in the README; with spaces for line feeds it is found
    // however it is broken.
    std::replace(readme.begin(), readme.end(), '\n', ' ');
    const std::string opening = "**Browse.** Without root (";
    const std::size_t at = readme.find(opening);
    ASSERT_NE(at, std::string::npos);
    // Takes what stands between the opening and the first closing parenthesis, so the sentence
    // itself may not contain parentheses.
    const std::string said = readme.substr(at + opening.size(), readme.find(')', at) - at - opening.size());
    const std::string refusal = " refuse to run as root;";
    const std::size_t split = said.find(refusal);
    ASSERT_NE(split, std::string::npos) << said;

    std::vector<std::string> refusing;
    for (const CommandRecord& record : commandRecords()) {
        if (record.rights == refusesRoot && !record.internal) refusing.push_back(record.word);
    }
    // The commands quoted before the refusal phrase are those that refuse root; those quoted after
    // it run as root too.
    std::vector<std::string> named = quotedWords(said.substr(0, split));
    std::sort(named.begin(), named.end());
    // Both lists are sorted, so the README may name the commands in its own order, while a
    // missing, extra or repeated name still fails.
    std::sort(refusing.begin(), refusing.end());
    EXPECT_EQ(named, refusing) << said;
    const std::vector<std::string> runAsRoot = quotedWords(said.substr(split + refusal.size()));
    // Without this the loop below would pass on a sentence that names no command.
    EXPECT_FALSE(runAsRoot.empty()) << said;
    for (const std::string& word : runAsRoot) {
        const CommandRecord* record = findCommandRecord(word);
        ASSERT_NE(record, nullptr) << word;
        EXPECT_EQ(record->rights, either) << word;
    }
}

struct Outcome {
    int code;
    std::string err;
    int ran;
};

// Dispatch through the real records, with handlers that only count their runs and no relaunch
// through sudo (so a command that needs root is refused with the remedy).
Outcome dispatchAs(bool elevated, const Args& args) {
    int ran = 0;
    Dispatcher d;
    // The records are copied because their handlers are replaced below; the program's own table
    // stays as it is for the other tests.
    d.commands.assign(commandRecords().begin(), commandRecords().end());
    for (CommandRecord& record : d.commands) {
        // A record without a handler keeps none, so the dispatcher sees the same gaps as in the
        // program. The comma expression counts the run and returns 0, the exit code of success.
        // The counter is captured by reference, which holds because the dispatcher does not
        // outlive this function.
        if (record.handler) record.handler = [&ran](const Args&) { return ++ran, 0; };
    }
    d.isElevated = [elevated] { return elevated; };
    testing::internal::CaptureStderr();
    const int code = dispatchCommand(args, d);
    return {code, testing::internal::GetCapturedStderr(), ran};
}

TEST(CommandRecords, DispatchRefusesAndExemptsAsTheRecordsSay) {
    test::TempDir archive, driveCapture, imageCapture, output, mountable;
    // mount's check before rights reads the archive: it must be one.
    const std::string finished = test::buildTestArchive(mountable.path(), test::oneChunkArchiveOptions()).dir.string();
    // The saved journals are what tells the two resume cases apart: the capture of a drive needs
    // root, the capture of an image file does not.
    capture::saveCaptureJournal(driveCapture.path(), test::sampleDriveJournal());
    capture::saveCaptureJournal(imageCapture.path(), test::sampleImageJournal());
    const std::string dir = archive.path().string();
    // The output folder is only named, not created. With the handlers replaced, nothing in this
    // test captures into it.
    const std::string out = (output.path() / "new").string();
    const struct {
        Args args;
        bool elevated;
        const char* refusal;  // logged as an error, exit 2, handler not run; empty: the handler runs
    } cases[] = {
        // Needs root: refused unelevated with the remedy; no request is logged, since none is made.
        {{"ovl", "archive", "--drive", "0", "--out", out}, false, kRootNeeded},
        {{"ovl", "resume", driveCapture.path().string()}, false, kRootNeeded},
        {{"ovl", "drive-health", "--drive", "0"}, false, kRootNeeded},
        {{"ovl", "inspect", "--drive", "0"}, false, kRootNeeded},
        {{"ovl", "mount", finished}, false, kRootNeeded},
        {{"ovl", "unmount", "/nonexistent/ovl-mount-1.vhd"}, false, kRootNeeded},
        {{"ovl", "inspect", "--drive", "0"}, true, ""},
        {{"ovl", "archive", "--drive", "0", "--out", out}, true, ""},
        // Their exemptions: an imported image, its resume, a resume without a folder.
        {{"ovl", "archive", "--from-image", "disk.img", "--out", out}, false, ""},
        {{"ovl", "resume", imageCapture.path().string()}, false, ""},
        {{"ovl", "resume"}, false, ""},
        // Refuses root: refused elevated before its arguments are read, runs unelevated.
        {{"ovl", "browse", dir}, true, kReadingRefusal},
        {{"ovl", "browse", "/nonexistent", "--color"}, true, kReadingRefusal},
        {{"ovl", "extract-files", dir, out, "--volume", "1", "--path", "/"}, true, kReadingRefusal},
        {{"ovl", "catalog-files", dir}, true, kCatalogRefusal},
        {{"ovl", "catalog-worker", dir}, true, kCatalogRefusal},
        {{"ovl", "browse", dir}, false, ""},
        {{"ovl", "catalog-files", dir}, false, ""},
        // Either: index-image as root (its child catalogs unprivileged), a check unelevated.
        {{"ovl", "index-image", dir}, true, ""},
        {{"ovl", "verify", dir}, false, ""},
    };
    for (const auto& c : cases) {
        const Outcome o = dispatchAs(c.elevated, c.args);
        const std::string what = c.args[1] + (c.elevated ? " as root" : " unelevated");
        if (*c.refusal == '\0') {
            EXPECT_EQ(o.code, 0) << what << ": " << o.err;
            EXPECT_EQ(o.ran, 1) << what;
            // A run that is let through has to be silent as well: no warning and no notice of
            // elevation.
            EXPECT_EQ(o.err, "") << what;
            continue;
        }
        EXPECT_EQ(o.code, 2) << what;
        EXPECT_EQ(o.ran, 0) << what;
        // The line feed right after the text pins the end of the message, so a refusal with
        // something appended fails.
        EXPECT_NE(o.err.find(std::string("ERROR ") + c.refusal + "\n"), std::string::npos) << what << ": " << o.err;
        EXPECT_EQ(o.err.find("Requesting elevation"), std::string::npos) << what << ": " << o.err;
    }
    // Every other command runs whatever its rights.
    for (const CommandRecord& record : commandRecords()) {
        // The record without a handler cannot run and is left out; the others are called with
        // their word alone, with and without root.
        if (record.rights != either || !record.handler) continue;
        for (const bool elevated : {false, true}) {
            const Outcome o = dispatchAs(elevated, {"ovl", record.word});
            EXPECT_EQ(o.ran, 1) << record.word << " " << elevated << ": " << o.err;
        }
    }
}

// The program's own relaunch: where sudo cannot ask (standard error is captured here, so this
// is no interactive console), the run is refused with the remedy and never claims to request
// elevation.
TEST(CommandRecords, ARunThatCannotAskForRootIsRefusedWithoutClaimingToAsk) {
    const Args args = {"ovl", "drive-health", "--drive", "0"};
    // Only the elevation query and the handlers are replaced below; the relaunch stays the one
    // defaultDispatcher supplies, which is what this test is about.
    Dispatcher d = defaultDispatcher(args);
    // Fixed to false so that the result is the same when the tests themselves run as root.
    d.isElevated = [] { return false; };
    int ran = 0;
    for (CommandRecord& record : d.commands) {
        if (record.handler) record.handler = [&ran](const Args&) { return ++ran, 0; };
    }
    testing::internal::CaptureStderr();
    const int code = dispatchCommand(args, d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
    EXPECT_EQ(ran, 0);
    EXPECT_NE(err.find(std::string("ERROR ") + kRootNeeded + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Requesting elevation"), std::string::npos) << err;
}

// The order shows in which error appears: an unelevated mount of a plain folder gets the manifest
// error and not the demand for root. The last case shows the other half, since as root the same
// bad archive option reaches the handler, which is then left to report it.
TEST(CommandRecords, PrechecksRunBeforeRightsAsTheRecordsSay) {
    test::TempDir notAnArchive;
    // mount reads the manifest whatever the rights; the archive options are checked only where
    // they would spare a prompt.
    const struct {
        Args args;
        bool elevated;
        const char* error;  // empty: the handler runs
    } cases[] = {
        {{"ovl", "mount", notAnArchive.path().string()}, false, "not an archive directory (no manifest.toml): "},
        {{"ovl", "mount", notAnArchive.path().string()}, true, "not an archive directory (no manifest.toml): "},
        {{"ovl", "mount", "--salvage"}, false, "mount requires an archive directory"},
        {{"ovl", "mount"}, true, "mount requires an archive directory"},
        {{"ovl", "archive", "--from-image", "disk.img"}, false, "--out is required when using --drive"},
        {{"ovl", "archive", "--drive", "0", "--bogus"}, false, "unknown argument: --bogus"},
        {{"ovl", "archive", "--drive", "0", "--zstd-level", "99"}, false, "--zstd-level must be between 1 and 22"},
        {{"ovl", "archive", "--drive", "0"}, false, "--out is required when using --drive"},
        {{"ovl", "archive", "--drive", "0", "--bogus"}, true, ""},
    };
    for (const auto& c : cases) {
        const Outcome o = dispatchAs(c.elevated, c.args);
        // The last argument is part of the label because several cases share command and rights.
        const std::string what = c.args[1] + " " + c.args.back() + (c.elevated ? " as root" : "");
        if (*c.error == '\0') {
            EXPECT_EQ(o.ran, 1) << what << ": " << o.err;
            continue;
        }
        EXPECT_EQ(o.code, 2) << what;
        EXPECT_EQ(o.ran, 0) << what;
        // No line feed is required after the text, since the manifest message goes on with the
        // path of the folder.
        EXPECT_NE(o.err.find(std::string("ERROR ") + c.error), std::string::npos) << what << ": " << o.err;
        EXPECT_EQ(o.err.find("Requesting elevation"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace ovl::commands
