/*
 * Checks how raw engine output turns into log lines: a bounded number from the start, a bounded
 * number from the end, and one line between them that counts what was dropped. Small helpers build
 * both the input text and the expected lines, a callback collects what is logged, and the tests
 * compare the two. Text goes in through add, and finish must follow, because the last lines are
 * held back until then.
 */
#include "integrity/engine_output_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ovl::integrity {
namespace {

constexpr std::size_t kFirst = EngineOutputLog::kFirstLines;
constexpr std::size_t kLast = EngineOutputLog::kLastLines;
constexpr std::size_t kMaxBytes = EngineOutputLog::kMaxLineBytes;

// Both ends are included, and the result is empty when from is greater than to.
std::vector<std::string> numbered(std::size_t from, std::size_t to) {
    std::vector<std::string> lines;
    for (std::size_t n = from; n <= to; ++n) lines.push_back("line " + std::to_string(n));
    return lines;
}

std::vector<std::string> logged(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back("recovery engine: " + line);
    return out;
}

std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Ends each line with a newline, so text appended to the result starts a line of its own and stays
// without an end.
std::string printed(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The third case has 200001 lines, since the unended failure message counts as one. It takes one
// of the kLast places at the end, so just kLast - 1 numbered lines come before it. In the progress
// case one kept "Loading: 1%" and kLast - 1 numbered lines fill the end exactly; a single dropped
// redraw that took a place would bring up the "left out" line.
TEST(EngineOutputLog, KeepsTheFirstAndTheLastLinesAndCountsTheRest) {
    // The first kMaxBytes bytes are the x and the y's, so the 5000 z's are exactly the excess. The
    // differing letters show that the start of the line is what stays.
    const std::string longLine = "x" + std::string(kMaxBytes - 1, 'y') + std::string(5000, 'z');
    const std::string cutLine =
        "recovery engine: x" + std::string(kMaxBytes - 1, 'y') + " [5000 more byte(s) left out]";
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> log;
    } cases[] = {
        {"as many lines as both bounds, all logged", printed(numbered(1, kFirst + kLast)),
         logged(numbered(1, kFirst + kLast))},
        {"one line more, left out between the first and the last", printed(numbered(1, kFirst + kLast + 1)),
         join({logged(numbered(1, kFirst)),
               {"left out 1 line(s) of the recovery engine's output"},
               logged(numbered(kFirst + 2, kFirst + kLast + 1))})},
        {"two hundred thousand lines, then the failure's words without an end",
         printed(numbered(1, 200000)) + "repair failed: too many errors",
         join({logged(numbered(1, kFirst)),
               {"left out " + std::to_string(200001 - kFirst - kLast) + " line(s) of the recovery engine's output"},
               logged(numbered(200001 - kLast + 1, 200000)),
               {"recovery engine: repair failed: too many errors"}})},
        {"a line as long as the bound whole, a longer one cut, and a cut line without an end",
         std::string(kMaxBytes, 'a') + "\n" + longLine + "\r" + longLine,
         {"recovery engine: " + std::string(kMaxBytes, 'a'), cutLine, cutLine}},
        // Progress the filter drops takes no place: a long run of it leaves the other lines whole.
        {"redrawn progress between the lines",
         printed(numbered(1, kFirst)) + std::string(100000, '\r') + "Loading: 1%\rLoading: 2%\r" +
             printed(numbered(kFirst + 1, kFirst + kLast - 1)),
         join({logged(numbered(1, kFirst)),
               {"recovery engine: Loading: 1%"},
               logged(numbered(kFirst + 1, kFirst + kLast - 1))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        EngineOutputLog output([&log](const std::string& line) { log.push_back(line); });
        // In pieces of the size a child's output is read in.
        for (std::size_t at = 0; at < c.output.size(); at += 4096) {
            // The last piece is usually shorter than 4096 bytes, and a line may be split between
            // two calls.
            output.add(c.output.data() + at, std::min<std::size_t>(4096, c.output.size() - at));
        }
        output.finish();
        EXPECT_EQ(log, c.log);
    }
}

// Ten lines past kFirst must fit within kLast, or a "left out" line would appear. They wait for
// finish because later output could still push them out.
TEST(EngineOutputLog, LogsTheFirstLinesAsTheyComeAndTheLastOnesOnceTheEngineHasEnded) {
    std::vector<std::string> log;
    EngineOutputLog output([&log](const std::string& line) { log.push_back(line); });
    const std::string text = printed(numbered(1, kFirst + 10));
    output.add(text.data(), text.size());
    EXPECT_EQ(log, logged(numbered(1, kFirst)));
    output.finish();
    EXPECT_EQ(log, logged(numbered(1, kFirst + 10)));
    // A second finish must add nothing, or the held lines would be logged twice.
    output.finish();
    EXPECT_EQ(log.size(), kFirst + 10);
}

}  // namespace
}  // namespace ovl::integrity
