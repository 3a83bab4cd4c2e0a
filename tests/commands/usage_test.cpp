#include "commands/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace ovl {
namespace {

std::vector<std::string> usageLines() {
    std::vector<std::string> lines;
    std::istringstream in(usageText());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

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
    const char* expected[] = {
        "  ostrandvale-cli doctor [--drive N] [--out <dir>] [--chunk-size-gib N]",
        "                         [--par2-redundancy N]",
        "                          --out <dir> [options]",
        "                             [--history <file>] [--skip-verify]",
        "                             [--notify]",
        "                               --volume N --path <file-or-folder>",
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
        "  --signer <fingerprint>   Sign manifest.toml with CurrentUser\\My cert",
        "REPAIR-SET OPTIONS:",
        "                           same archive as sources.",
        "EXIT CODES:",
        "  0 success, 1 usage error, 2 failure, 3 unexpected error,",
    };
    for (const char* line : expected) EXPECT_TRUE(hasLine(line)) << line;
}

TEST(Usage, SeparatesSectionsByOneEmptyLineAndEndsWithExitCodes) {
    const std::string text = usageText();
    EXPECT_NE(text.find("  ostrandvale-cli settings [--check-for-updates on|off]\n\nGLOBAL OPTIONS:\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n\nVERIFY OPTIONS:\n"), std::string::npos);
    const std::string tail = "\n\nEXIT CODES:\n  0 success, 1 usage error, 2 failure, 3 unexpected error,\n"
                             "  4 cancelled by user\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
}

}  // namespace
}  // namespace ovl
