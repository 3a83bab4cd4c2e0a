/*
 * Checks the help text in two forms: the full text from usageText() and the text for a single
 * command from commandUsageText(). Whole-line checks go through hasLine(), which splits the full
 * text afresh on each call, while checks on blank lines, section order and the ending search the
 * raw string. The expected strings are spelled out literally, spaces included, so a change to the
 * wording or column layout of those parts of the help has to be made here as well.
 */
#include "commands/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace ovl::commands {
namespace {

// std::getline drops the newline and adds no extra entry for a final one. An empty entry therefore
// stands for a blank line inside the text, and a missing newline at the very end cannot be noticed
// through this list.
std::vector<std::string> usageLines() {
    std::vector<std::string> lines;
    std::istringstream in(usageText());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The comparison covers the whole line, so leading spaces and column gaps count and a mere piece
// of a line does not match.
bool hasLine(const std::string& line) {
    for (const auto& l : usageLines()) {
        if (l == line) return true;
    }
    return false;
}

TEST(Usage, OpensWithNameVersionAndPurpose) {
    const auto lines = usageLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ostrandvale-cli 2.1.1");
    EXPECT_EQ(lines[1], "Long-term archival imaging of physical hard drives.");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "USAGE:");
    EXPECT_EQ(lines[4], "  ostrandvale-cli list-drives");
}

TEST(Usage, LaysOutSynopsesAndOptionsInTheirColumns) {
    // Continuation lines are listed with their full indentation, because the column they start in
    // is part of what is checked.
    const char* expected[] = {
        "  ostrandvale-cli doctor [--drive N] [--out <dir>] [--chunk-size-gib N]",
        "                         [--par2-redundancy N]",
        "                          --out <dir> [options]",
        "                             [--history <file>] [--skip-verify]",
        "                             [--notify]",
        "                               --volume N --path <file-or-folder>",
        "  ostrandvale-cli drive-health --drive N [--out <dir>]",
        "  ostrandvale-cli unmount <vhd-path>",
        "GLOBAL OPTIONS:",
        "  --porcelain              Machine-readable mode: stdout becomes one",
        "                           JSON event per line (NDJSON); human logs",
        "  --recovery-engine <path> Deliberately use a user-supplied PAR2",
        "  --drive N                Disk number (see list-drives)",
        "  --allow-destination-on-source",
        "                           Allow writing the archive onto the disk being",
        "  --max-consecutive-failures N",
        "  --snapshot-bitlocker <raw|unlocked>",
        "  --require-trusted-signature  Require --trusted signer match",
        "  --signer <fingerprint>   Sign manifest.toml with a cert from the",
        "                           certificate folder (CurrentUser\\My on Windows):",
        "                           ~/.local/share/ostrandvale/certs",
        "REPAIR-SET OPTIONS:",
        "                           same archive as sources.",
        "EXIT CODES:",
        "  0 success, 1 no command, an unknown command or a bad global option,",
        "  2 failure (a command's own usage errors included), 3 unexpected error,",
    };
    // EXPECT rather than ASSERT keeps the loop going, so one run names all the lines that are
    // missing.
    for (const char* line : expected) EXPECT_TRUE(hasLine(line)) << line;
}

TEST(Usage, SeparatesSectionsByOneEmptyLineAndEndsWithExitCodes) {
    // The raw string is searched here because splitting it into lines would lose the final newline
    // and make adjacent sections harder to pin.
    const std::string text = usageText();
    EXPECT_NE(text.find("  ostrandvale-cli settings [--check-for-updates on|off]\n\nGLOBAL OPTIONS:\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n\nVERIFY OPTIONS:\n"), std::string::npos);
    const std::string tail =
        "\n\nEXIT CODES:\n  0 success, 1 no command, an unknown command or a bad global option,\n"
        "  2 failure (a command's own usage errors included), 3 unexpected error,\n  4 cancelled by user\n";
    // Guards the subtraction below: with a text shorter than the tail the unsigned difference
    // would wrap round and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Three newlines in a row would mean two empty lines between sections.
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

TEST(Usage, NamesEveryOptionTheCommandsTakeAndKeepsInternalEntriesApart) {
    EXPECT_TRUE(hasLine("  ostrandvale-cli mount <archive-dir> [--temp <dir>] [--salvage]"));
    EXPECT_TRUE(hasLine("  ostrandvale-cli check-updates [--url <https-address>]"));
    const std::string text = usageText();
    // The leading newline ties the heading to the start of a line.
    const std::size_t internal = text.find("\nINTERNAL (started by ostrandvale-cli itself, not typed by users):\n");
    const std::size_t worker = text.find("reader-worker");
    ASSERT_NE(internal, std::string::npos);
    ASSERT_NE(worker, std::string::npos);
    EXPECT_GT(worker, internal);
    // Searching on from one past the first hit would find a second mention. The single one lies
    // after the internal heading, so none stands among the user commands.
    EXPECT_EQ(text.find("reader-worker", worker + 1), std::string::npos);
    EXPECT_LT(internal, text.find("\nEXIT CODES:\n"));
}

TEST(Usage, OneCommandShowsItsSynopsesAndItsOwnOptions) {
    // The absent pieces catch a lookup that matches by part of a word: "repair" must not bring in
    // "repair-set", nor "mount" bring in "unmount". For "browse", the absent "OPTIONS:" means that
    // no options section appears at all.
    struct Case {
        const char* word;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"browse",
         {"USAGE:\n  ostrandvale-cli browse <archive-dir> [--volume N] [--path <folder>]\n"},
         {"OPTIONS:", "extract-files"}},
        {"verify",
         {"  ostrandvale-cli verify <archive-dir> [--full] [--history <file>]\n",
          "  ostrandvale-cli verify <archive-dir> --hash-list <file>\n"
          "                         [--algorithm sha256|sha1|md5] [--history <file>]\n",
          "\nVERIFY OPTIONS:\n  --full                   Also decompress and hash the full raw image\n"},
         {"GLOBAL OPTIONS:", "REPAIR"}},
        {"repair",
         {"  ostrandvale-cli repair <archive-dir> [--replica <dir> ...] [--skip-verify]\n", "\nREPAIR OPTIONS:\n"},
         {"repair-set", "REPAIR-SET OPTIONS:"}},
        {"repair-set", {"                             [--notify]\n", "\nREPAIR-SET OPTIONS:\n"}, {"REPAIR OPTIONS:"}},
        {"archive",
         {"  ostrandvale-cli archive --drive N --out <dir> [options]\n",
          "  ostrandvale-cli archive --from-image <file> [--map <ddrescue.map>]\n", "\nARCHIVE OPTIONS:\n"},
         {"RESUME OPTIONS:"}},
        {"mount", {"  ostrandvale-cli mount <archive-dir> [--temp <dir>] [--salvage]\n"}, {"unmount"}},
    };
    for (const Case& c : cases) {
        const std::string text = commandUsageText(c.word);
        for (const std::string& piece : c.present)
            EXPECT_NE(text.find(piece), std::string::npos) << c.word << ": " << piece;
        for (const std::string& piece : c.absent)
            EXPECT_EQ(text.find(piece), std::string::npos) << c.word << ": " << piece;
        EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << c.word;
    }
    // The lookup is exact and case-sensitive. "reader-worker" stands in the full text and "global"
    // resembles a section heading, yet neither counts as a command here, and the answer is an
    // empty string rather than an error.
    for (const char* word : {"nosuch", "global", "reader-worker", "BROWSE", ""}) {
        EXPECT_EQ(commandUsageText(word), "") << word;
    }
}

}  // namespace
}  // namespace ovl::commands
