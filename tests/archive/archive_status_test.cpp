/*
 * Pins the status text an archive folder carries: how it is rendered as key=value lines, how one
 * value is found again, and how the whole is stored as ARCHIVE_STATUS.txt. The first two tests
 * work on strings alone; the others go through a temporary folder. Writing reports failure by
 * throwing, while reading gives an empty string when there is nothing to read.
 */
#include "archive/archive_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/tool_error.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RenderArchiveStatus, LinesAndLineBreaksInValues) {
    EXPECT_EQ(renderArchiveStatus("complete", "2025-01-31T23:59:59Z", ""),
              "state=complete\nupdated_utc=2025-01-31T23:59:59Z\n");
    // Carriage return and line feed each become a space, so the pair leaves two; a break kept as
    // it is would start a new line that could pass for another key.
    EXPECT_EQ(renderArchiveStatus("in\nprogress", "T", "first part\r\nsecond part"),
              "state=in progress\nupdated_utc=T\ndetail=first part  second part\n");
    EXPECT_EQ(renderArchiveStatus("failed", "T", "caf\xc3\xa9 \r"),
              "state=failed\nupdated_utc=T\ndetail=caf\xc3\xa9  \n");
    // A planted file's name quoted in a detail: escape sequences, a tab, a byte that is not UTF-8.
    EXPECT_EQ(renderArchiveStatus("failed", "T", "not listed: x\x1b[31mRED\x1b]0;t\x07\t\xff"),
              "state=failed\nupdated_utc=T\ndetail=not listed: x\\x1b[31mRED\\x1b]0;t\\x07\\x09\\xff\n");
}

TEST(FindArchiveStatusValue, KeysAndTrimming) {
    // A line without an equals sign is passed over, blanks round key and value are trimmed, and
    // the first match wins, so state gives complete, not failed. The first equals sign splits the
    // line: detail gives a=b.
    const std::string text =
        "state\n"
        "  state  =  complete \r\n"
        "state=failed\n"
        "\n"
        "=orphan\n"
        "detail=a=b\n";
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"state", "complete"}, {"State", ""}, {"detail", "a=b"}, {"", "orphan"}, {"missing", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(findArchiveStatusValue(text, c.key), c.value) << c.key;
    EXPECT_EQ(findArchiveStatusValue("state\nstate=failed", "state"), "failed");
}

TEST(ArchiveStatusFile, WriteThenReadAndReplaceWhole) {
    test::TempDir dir;
    EXPECT_EQ(readArchiveStatus(dir.path(), "state"), "");
    EXPECT_EQ(readArchiveStatus(dir.path() / "missing", "state"), "");

    writeArchiveStatus(dir.path(), "in_progress", "capturing drive 0");
    const auto path = dir.path() / "ARCHIVE_STATUS.txt";
    // The hard link keeps the first file's content reachable under a second name. Writing in place
    // would change what both names show.
    std::filesystem::create_hard_link(path, dir.path() / "earlier");
    writeArchiveStatus(dir.path(), "complete", "");

    const std::string text = readFileText(path);
    EXPECT_TRUE(
        std::regex_match(text, std::regex("state=complete\nupdated_utc=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
        << text;
    EXPECT_EQ(readArchiveStatus(dir.path(), "state"), "complete");
    // Twenty characters are ten for the date, the T, eight for the time and the Z.
    EXPECT_EQ(readArchiveStatus(dir.path(), "updated_utc").size(), 20u);
    EXPECT_EQ(readArchiveStatus(dir.path(), "detail"), "");
    // The earlier file was replaced, not rewritten in place.
    EXPECT_EQ(findArchiveStatusValue(readFileText(dir.path() / "earlier"), "detail"), "capturing drive 0");

    EXPECT_THROW(writeArchiveStatus(dir.path() / "missing", "failed", ""), ToolError);
}

TEST(ArchiveStatusFile, UnreadableFilesGiveEmptyValues) {
    test::TempDir dir;
    // A folder standing where the file belongs cannot be read as text, yet the reader must not
    // throw.
    std::filesystem::create_directory(dir.path() / "ARCHIVE_STATUS.txt");
    EXPECT_EQ(readArchiveStatus(dir.path(), "state"), "");
    std::filesystem::remove(dir.path() / "ARCHIVE_STATUS.txt");

    // A huge file is read only up to its budget, whole lines only.
    writeText(dir.path() / "ARCHIVE_STATUS.txt", "state=paused\n" + std::string(2 << 20, 'x') + "\nupdated_utc=late\n");
    EXPECT_EQ(readArchiveStatus(dir.path(), "state"), "paused");
    EXPECT_EQ(readArchiveStatus(dir.path(), "updated_utc"), "");
}

}  // namespace
}  // namespace ovl::archive
