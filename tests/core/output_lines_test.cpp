/*
 * Feeds OutputLines text in pieces and checks the lines its callback receives, in two modes: one
 * passes an overlong line on in parts, the other keeps its start and counts the bytes cut off. The
 * helpers add every piece in order and then call finish, which delivers a last line that has no
 * line end. Where one piece stops and the next begins must not show in the result.
 */
#include "core/output_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovl::core {
namespace {

std::vector<std::string> linesOf(const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    OutputLines splitter([&lines](std::string_view line) { lines.emplace_back(line); });
    for (const std::string& piece : pieces) splitter.add(piece.data(), piece.size());
    splitter.finish();
    return lines;
}

TEST(OutputLines, CutsPiecesIntoLinesWhereverThePiecesEnd) {
    using Lines = std::vector<std::string>;
    // Both \n and \r end a line and empty lines are dropped, so \r\n adds nothing and
    // \n\r\na\r\n\n yields only a.
    struct Case {
        const char* name;
        Lines pieces;
        Lines lines;
    } cases[] = {
        {"one piece", {"a\nb\n"}, {"a", "b"}},
        {"a line across pieces", {"Load", "ing: 5", "0%\n"}, {"Loading: 50%"}},
        {"progress redrawn in place", {"Loading: 50%\rLoading: 100%\r\n"}, {"Loading: 50%", "Loading: 100%"}},
        {"blank lines and CR LF", {"\n\r\na\r\n\n"}, {"a"}},
        {"an unfinished last line", {"done\nlast"}, {"done", "last"}},
        {"nothing", {}, {}},
        {"a long line in parts",
         {std::string(OutputLines::kMaxLine + 3, 'x') + "\n"},
         {std::string(OutputLines::kMaxLine, 'x'), "xxx"}},
    };
    for (const Case& c : cases) EXPECT_EQ(linesOf(c.pieces), c.lines) << c.name;
}

// Lines cut at 4 bytes, each followed by how many bytes of it were cut off.
std::vector<std::string> cutLinesOf(const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    OutputLines cutter([&lines](std::string_view line,
                                std::uint64_t cut) { lines.push_back(std::string(line) + "+" + std::to_string(cut)); },
                       4);
    for (const std::string& piece : pieces) cutter.add(piece.data(), piece.size());
    cutter.finish();
    return lines;
}

TEST(OutputLines, CutsALineLongerThanItsBoundAndCountsTheRest) {
    using Lines = std::vector<std::string>;
    // The count runs across pieces: ab, cdef and gh make 8 bytes, so 4 are kept and 4 counted. The
    // \r then ends that line, and z starts again from 0.
    struct Case {
        const char* name;
        Lines pieces;
        Lines lines;
    } cases[] = {
        {"lines up to the bound whole", {"abc\nabcd\n"}, {"abc+0", "abcd+0"}},
        {"a longer line cut, the next whole", {"abcdefg\nxy\n"}, {"abcd+3", "xy+0"}},
        {"a long line across pieces, ended by a carriage return", {"ab", "cdef", "gh\rz"}, {"abcd+4", "z+0"}},
        {"a line without an end", {"abcd", std::string(100000, 'e')}, {"abcd+100000"}},
    };
    for (const Case& c : cases) EXPECT_EQ(cutLinesOf(c.pieces), c.lines) << c.name;
}

}  // namespace
}  // namespace ovl::core
