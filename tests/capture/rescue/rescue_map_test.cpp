/*
 * Checks the ddrescue map format in both directions: parsing text into blocks, turning unfinished
 * blocks into regions, and drawing regions as a map of finished and bad blocks. The parser demands
 * blocks that start at 0 and join without gaps, and the writer has to keep that rule for regions
 * that arrive unsorted, overlapping or past the image's end. Round trips tie the two together, and
 * ddrescuelog, where installed, serves as an outside judge of both.
 */
#include "capture/rescue/rescue_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/external_tools.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

std::string parseError(const std::string& text) {
    return test::errorOf([&] { parseRescueMap(text); });
}

using test::readFileText;

// Everything after the header, which carries the time of writing.
std::string bodyAfterHeader(const std::string& map) {
    const auto at = map.find("# current_pos");
    // Without the marker the whole text comes back, so a failed comparison shows all of it.
    return at == std::string::npos ? map : map.substr(at);
}

// Runs a shell command and collects its standard output; stderr comes along only if the command
// redirects it. The status is what pclose returns, a wait status and not a plain exit code, so the
// tests compare it with 0. It is -1 when the pipe cannot be opened.
std::string captureOutput(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    status = ::pclose(pipe);
    return out;
}

TEST(ParseRescueMap, MalformedMapsGiveExactMessages) {
    const std::string status = "0x0  +  1\n";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"empty text", "", "not a ddrescue map: no status line"},
        {"comments only", "# Mapfile\n\n  # more\n", "not a ddrescue map: no status line"},
        {"status line without blocks", "# x\n0x0 + 1\n", "not a ddrescue map: no blocks"},
        {"status line with one token", "0x0\n", "ddrescue map line 1: expected the status line"},
        {"status line with letter F", "0x0 F 1\n", "ddrescue map line 1: expected the status line"},
        {"status line with two characters", "0x0 ++ 1\n", "ddrescue map line 1: expected the status line"},
        {"status position decimal", "0 + 1\n", "ddrescue map line 1: expected a 0x number, got '0'"},
        {"first block not at zero", "#\n" + status + "0x200  0x200  +\n",
         "ddrescue map line 3: blocks are not contiguous (expected offset 0x0, got 0x200)"},
        {"gap between blocks", status + "0x0 0x200 +\n0x400 0x200 -\n",
         "ddrescue map line 3: blocks are not contiguous (expected offset 0x200, got 0x400)"},
        {"overlapping blocks", status + "0x0 0x200 +\n0x100 0x200 -\n",
         "ddrescue map line 3: blocks are not contiguous (expected offset 0x200, got 0x100)"},
        {"block status F", status + "0x0 0x200 F\n", "ddrescue map line 2: expected 'pos size status'"},
        {"block status two characters", status + "0x0 0x200 +-\n", "ddrescue map line 2: expected 'pos size status'"},
        {"block without status", status + "0x0 0x200\n", "ddrescue map line 2: expected 'pos size status'"},
        {"decimal position", status + "512 0x200 +\n", "ddrescue map line 2: expected a 0x number, got '512'"},
        {"bare 0x", status + "0x0 0x +\n", "ddrescue map line 2: expected a 0x number, got '0x'"},
        {"bad hexadecimal", status + "0x0 0x1G +\n", "ddrescue map line 2: bad hexadecimal '0x1G'"},
        {"minus sign", status + "0x0 0x-1 +\n", "ddrescue map line 2: bad hexadecimal '0x-1'"},
        {"seventeen digits", status + "0x0 0x10000000000000000 +\n", "ddrescue map line 2: number too large"},
        {"size zero", status + "0x0 0x0 +\n", "ddrescue map line 2: bad block size"},
        {"end beyond 64 bits", status + "0x0 0x200 +\n0x200 0xFFFFFFFFFFFFFF00 -\n",
         "ddrescue map line 3: bad block size"},
        {"later block bad after good ones", status + "0x0 0x200 +\n\r\n0x200 0x200 x\n",
         "ddrescue map line 4: expected 'pos size status'"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.text), c.message) << c.name;
}

TEST(ParseRescueMap, ReadsStatusAndBlocksWhateverTheLineStyle) {
    // Carriage returns, tab indents, leading zeros, upper-case 0X, annotations after the third
    // token and a last line without a line feed all read like plain lines.
    const std::string text =
        "# Mapfile. Created by GNU ddrescue version 1.27\r\n"
        "\t0x00000400     ?               3\r\n"
        "#      pos        size  status\r\n"
        "0x00000000  0x00000200  +\r\n"
        "\t 0X200\t0x0000000000000200\t-\t# annotated 512 B\n"
        "0x400  0xc00  /";
    const auto map = parseRescueMap(text);
    EXPECT_EQ(map.current_pos, 0x400u);
    EXPECT_EQ(map.current_status, '?');
    const std::vector<RescueMapBlock> expected = {{0x0, 0x200, '+'}, {0x200, 0x200, '-'}, {0x400, 0xC00, '/'}};
    EXPECT_EQ(map.blocks, expected);
    // The end of the last block, 0x400 + 0xC00. A map without blocks covers nothing and gives 0
    // instead of failing.
    EXPECT_EQ(mapCoverageEnd(map), 0x1000u);
    EXPECT_EQ(mapCoverageEnd(RescueMap{}), 0u);

    // The largest number that fits: sixteen significant digits after any number of zeros.
    const auto big = parseRescueMap("0x0 + 1\n0x0 0x000FFFFFFFFFFFFFFFF +\n");
    // Accepted because the block starts at 0, so its end is UINT64_MAX and still fits in 64 bits.
    EXPECT_EQ(big.blocks.at(0).size, UINT64_MAX);
}

TEST(UnfinishedRegions, KeepsFileOrderAndMergesOnlyAdjacentUnfinishedBlocks) {
    RescueMap map;
    // Only + counts as finished; the other four statuses are work left. The last three blocks
    // touch, so they become one region of 3 x 0x200 = 0x600 at 0xA00 although their statuses
    // differ, while finished blocks keep the first two regions apart.
    map.blocks = {{0x0, 0x200, '+'},   {0x200, 0x200, '-'}, {0x400, 0x200, '+'}, {0x600, 0x200, '/'},
                  {0x800, 0x200, '+'}, {0xA00, 0x200, '-'}, {0xC00, 0x200, '*'}, {0xE00, 0x200, '?'}};
    const std::vector<sources::BadRegion> expected = {{0x200, 0x200}, {0x600, 0x200}, {0xA00, 0x600}};
    EXPECT_EQ(unfinishedRegions(map), expected);
    EXPECT_TRUE(unfinishedRegions(RescueMap{}).empty());
}

TEST(MapHex, FormatsAndParsesTheMapNumberForm) {
    // Numbers are written with capital digits and no leading zeros, but read in either case,
    // prefix included.
    EXPECT_EQ(formatMapHex(0), "0x0");
    EXPECT_EQ(formatMapHex(0xA00), "0xA00");
    EXPECT_EQ(formatMapHex(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
    EXPECT_EQ(parseMapHex("0xabcDEF", 1), 0xABCDEFu);
    EXPECT_EQ(parseMapHex("0X0", 1), 0u);
    EXPECT_EQ(parseMapHex("0xFFFFFFFFFFFFFFFF", 1), UINT64_MAX);
    EXPECT_EQ(trimBlanks(" \t a b\t "), "a b");
    EXPECT_EQ(trimBlanks("\t \t"), "");
}

TEST(RenderRescueMap, WritesHeaderAndAlternatingBlocks) {
    // The regions are given in reverse and come out by offset, with finished blocks filling the
    // gaps up to the image size: 0x600 + 0xA00 = 0x1000. That size also stands as the current
    // position.
    const auto map = renderRescueMap(0x1000, {{0x400, 0x200}, {0x0, 0x200}}, "ostrandvale-cli archive --drive 2");
    std::istringstream lines(map);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "# Mapfile. Created by Ostrandvale " OVL_VERSION);
    std::getline(lines, line);
    EXPECT_EQ(line, "# Command line: ostrandvale-cli archive --drive 2");
    std::getline(lines, line);
    // With position 0, rfind can match only at the start, so this is a prefix check. The time
    // varies, so its length and closing Z are compared instead of its value.
    EXPECT_EQ(line.rfind("# Start time: ", 0), 0u);
    EXPECT_EQ(line.size(), std::string("# Start time: 2026-01-01T00:00:00Z").size());
    EXPECT_EQ(line.back(), 'Z');
    EXPECT_EQ(bodyAfterHeader(map),
              "# current_pos  current_status  current_pass\n"
              "0x1000     +               1\n"
              "#      pos        size  status\n"
              "0x0  0x200  -\n"
              "0x200  0x200  +\n"
              "0x400  0x200  -\n"
              "0x600  0xA00  +\n");
}

TEST(RenderRescueMap, DrawsTheUnionOfTheRegionsWithinTheImage) {
    const std::string head =
        "# current_pos  current_status  current_pass\n0x1000     +               1\n#      pos        size  status\n";
    struct Case {
        const char* name;
        std::vector<sources::BadRegion> regions;
        std::string blocks;
    } cases[] = {
        {"no regions", {}, "0x0  0x1000  +\n"},
        {"empty region", {{0x200, 0}}, "0x0  0x1000  +\n"},
        // A region journalled again after it grew covers the earlier, shorter one.
        {"grown region", {{0x200, 0x200}, {0x200, 0x600}}, "0x0  0x200  +\n0x200  0x600  -\n0x800  0x800  +\n"},
        {"overlap reaching further",
         {{0x200, 0x400}, {0x400, 0x400}},
         "0x0  0x200  +\n0x200  0x600  -\n0x800  0x800  +\n"},
        {"adjacent regions", {{0x200, 0x200}, {0x400, 0x200}}, "0x0  0x200  +\n0x200  0x400  -\n0x600  0xA00  +\n"},
        {"region to the end", {{0xE00, 0x200}}, "0x0  0xE00  +\n0xE00  0x200  -\n"},
        {"region past the end", {{0xE00, 0x800}}, "0x0  0xE00  +\n0xE00  0x200  -\n"},
        {"region beyond the image", {{0x2000, 0x200}}, "0x0  0x1000  +\n"},
        {"whole image", {{0x0, UINT64_MAX}}, "0x0  0x1000  -\n"},
    };
    // Overlaps are joined and regions cut at the image size: 0x200-0x600 with 0x400-0x800 gives
    // 0x600 bytes from 0x200, and the end 0xE00 + 0x800 is pulled back to 0x1000. An empty region,
    // or one starting beyond the end, must leave no block, since the parser refuses a size of
    // zero.
    for (const auto& c : cases) {
        EXPECT_EQ(bodyAfterHeader(renderRescueMap(0x1000, c.regions, "x")), head + c.blocks) << c.name;
    }
}

TEST(RenderRescueMap, ReadsBackAsTheSameRegions) {
    // 0x600-0x800 and 0x700-0xA00 overlap and read back as 0x400 bytes from 0x600. The last region
    // ends right at the image size, so no finished block follows it.
    const std::vector<sources::BadRegion> regions = {{0x600, 0x200}, {0x0, 0x200}, {0x700, 0x300}, {0x1E00, 0x200}};
    const auto map = parseRescueMap(renderRescueMap(0x2000, regions, "ostrandvale-cli archive --from-image"));
    EXPECT_EQ(map.current_pos, 0x2000u);
    EXPECT_EQ(map.current_status, '+');
    EXPECT_EQ(mapCoverageEnd(map), 0x2000u);
    const std::vector<sources::BadRegion> expected = {{0x0, 0x200}, {0x600, 0x400}, {0x1E00, 0x200}};
    EXPECT_EQ(unfinishedRegions(map), expected);
}

TEST(RescueMapFile, WritesAndReadsAndRefusesWhatItCannotRead) {
    test::TempDir tmp;
    const auto path = tmp.path() / "rescue.map";
    writeRescueMap(path, 0x1000, {{0x200, 0x200}}, "ostrandvale-cli archive --drive 0");
    const std::vector<sources::BadRegion> expected = {{0x200, 0x200}};
    EXPECT_EQ(unfinishedRegions(readRescueMap(path)), expected);

    // A failed write leaves the earlier map in place.
    const auto before = readFileText(path);
    // Without write permission on the folder no file can be created in it, though the existing map
    // could still be overwritten in place. The write is expected to throw because it needs a new
    // entry in the folder before it touches the old map.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root is not held back by permission bits, so the check makes sense only for other users.
    if (::geteuid() != 0) {
        EXPECT_THROW(writeRescueMap(path, 0x2000, {}, "x"), ToolError);
        EXPECT_EQ(readFileText(path), before);
    }
    // The files below are made in this folder, so it has to be writable again.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_all);

    const auto missing = tmp.path() / "missing.map";
    try {
        readRescueMap(missing);
        ADD_FAILURE() << "missing map read";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot read ddrescue map: " + missing.string());
    }
    const auto huge = tmp.path() / "huge.map";
    { std::ofstream(huge) << ""; }
    std::filesystem::resize_file(huge, maxRescueMapBytes + 1);  // sparse: refused by its size
    try {
        readRescueMap(huge);
        ADD_FAILURE() << "huge map read";
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), "ddrescue map is implausibly large: " + huge.string());
    }
}

TEST(RescueMapWithDdrescuelog, AcceptsWhatWeWriteAndWeReadWhatItMakes) {
    if (!test::haveProgram("ddrescuelog")) GTEST_SKIP() << "skipped: ddrescuelog (gddrescue) is not installed";
    test::TempDir tmp;
    const auto ours = tmp.path() / "rescue.map";
    writeRescueMap(ours, 0x2000, {{0x400, 0x400}, {0x1200, 0x100}, {0x600, 0x400}},
                   "ostrandvale-cli archive --drive 1");
    int status = 0;
    const auto summary = captureOutput("ddrescuelog -t " + test::shellQuote(ours.string()) + " 2>&1", status);
    EXPECT_EQ(status, 0) << summary;
    // 0x400-0x800 and 0x600-0xA00 join to 1536 bytes, and the 256 at 0x1200 bring the sum to 1792
    // in 2 areas.
    EXPECT_NE(summary.find("bad-sector:     1792 B,  in      2 area(s)"), std::string::npos) << summary;
    // Lists bad blocks by 512-byte sector: 0x400 / 512 = 2, and 0x1200 / 512 = 9, which is listed
    // although only half of it is bad.
    const auto listed = captureOutput("ddrescuelog -l- -b512 " + test::shellQuote(ours.string()), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listed, "2\n3\n4\n9\n");  // [0x400, 0xA00) and the part sector 9

    // Its own maps, plain and annotated, read back as the blocks it made.
    const auto theirs = tmp.path() / "made.map";
    // Sectors named on standard input get the first status, -, and the rest of the 8192 bytes the
    // second, +. Sectors 2 and 3 make one region of 0x400 bytes at 0x400, and sector 9 one of
    // 0x200 at 0x1200.
    ASSERT_TRUE(test::runShell("printf '2\\n3\\n9\\n' | ddrescuelog -b512 -s 8192 -c'-+' " +
                               test::shellQuote(theirs.string())));
    const std::vector<sources::BadRegion> expected = {{0x400, 0x400}, {0x1200, 0x200}};
    EXPECT_EQ(unfinishedRegions(readRescueMap(theirs)), expected);
    EXPECT_EQ(mapCoverageEnd(readRescueMap(theirs)), 8192u);
    const auto annotated = tmp.path() / "annotated.map";
    ASSERT_TRUE(test::runShell("ddrescuelog -A " + test::shellQuote(theirs.string()) + " > " +
                               test::shellQuote(annotated.string())));
    EXPECT_EQ(unfinishedRegions(readRescueMap(annotated)), expected);
}

}  // namespace
}  // namespace ovl::capture
