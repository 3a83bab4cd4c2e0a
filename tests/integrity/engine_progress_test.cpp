/*
 * Checks which lines a stateful progress filter lets through when a tool redraws its percentage
 * over and over. Each case runs its lines in order through a fresh filter and compares the
 * survivors with the expected list. The filter remembers the highest ten reached per stage, the
 * stage being the text before the number, so the order of lines decides the result while lines
 * that are not progress pass unchanged.
 */
#include "integrity/engine_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovl::integrity {
namespace {

// The filter lives for one call, so no stage seen in one case can silence lines in the next.
std::vector<std::string> kept(const std::vector<std::string>& lines) {
    EngineProgressLines progress;
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (progress.keep(line)) out.push_back(line);
    }
    return out;
}

// par2's progress of one stage, as it redraws it: every tenth of a percent.
std::vector<std::string> stage(const std::string& name, int from, int to) {
    std::vector<std::string> lines;
    for (int tenth = from; tenth <= to; ++tenth) {
        // Whole and tenth digits come from integer division, free of rounding: 398 gives "39.8%"
        // and 1000 gives "100.0%".
        lines.push_back(name + ": " + std::to_string(tenth / 10) + "." + std::to_string(tenth % 10) + "%");
    }
    return lines;
}

std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// In the second case 10.1% is kept as the first line in the tens, 99.6% enters the nineties, 0.2%
// falls back and is dropped, and 100.0% opens the last step. "rate 5.%" counts as progress despite
// its bare point, which is why "rate 6%" is dropped after it. Past a hundred the step stays at the
// top one, so 123456789% is kept after 95% but 200% is not.
TEST(EngineProgressLines, KeepsALinePerStageAndPerTenPercent) {
    using Lines = std::vector<std::string>;
    // Eleven lines remain of the 1001 that stage("Loading", 0, 1000) makes, one for each ten from
    // 0 to 100.
    const Lines tens = {"Loading: 0.0%",  "Loading: 10.0%", "Loading: 20.0%", "Loading: 30.0%",
                        "Loading: 40.0%", "Loading: 50.0%", "Loading: 60.0%", "Loading: 70.0%",
                        "Loading: 80.0%", "Loading: 90.0%", "Loading: 100.0%"};
    struct Case {
        const char* name;
        Lines lines;
        // Expected survivors in input order, with their text unchanged.
        Lines kept;
    } cases[] = {
        {"a stage redrawn a thousand times", stage("Loading", 0, 1000), tens},
        {"the same stage again after another line shows only what it has not shown",
         join({{"Loading \"a.par2\"."},
               stage("Loading", 0, 30),
               {"Loading \"b.par2\"."},
               stage("Loading", 0, 8),
               {"Loading: 1.5%", "Loading: 10.1%", "Loading: 99.6%", "Loading: 0.2%", "Loading: 100.0%"}}),
         {"Loading \"a.par2\".", "Loading: 0.0%", "Loading \"b.par2\".", "Loading: 10.1%", "Loading: 99.6%",
          "Loading: 100.0%"}},
        {"one stage after another",
         join({stage("Loading", 398, 402), stage("Scanning", 0, 3), stage("Repairing", 990, 1000)}),
         {"Loading: 39.8%", "Loading: 40.0%", "Scanning: 0.0%", "Repairing: 99.0%", "Repairing: 100.0%"}},
        {"whole percents and a bare percentage",
         {"Loading: 50%", "Loading: 100%", "7%", "8%", "12%"},
         {"Loading: 50%", "Loading: 100%", "7%", "12%"}},
        {"a stage that starts again lower keeps quiet until it passes its last ten",
         {"Loading: 55%", "Loading: 3%", "Loading: 59%", "Loading: 61%"},
         {"Loading: 55%", "Loading: 61%"}},
        {"lines that are no progress, all kept however often they come",
         {"All files are correct", "100", "%", "Target: \"x\" - found.", "a.5%", "All files are correct", "100", "%",
          "Target: \"x\" - found.", "a.5%"},
         {"All files are correct", "100", "%", "Target: \"x\" - found.", "a.5%", "All files are correct", "100", "%",
          "Target: \"x\" - found.", "a.5%"}},
        {"any text before a number and '%' is a stage of its own",
         {"rate 5.%", "done 5%", "rate 6%", "done 10%"},
         {"rate 5.%", "done 5%", "done 10%"}},
        {"a number past a hundred counts as a hundred",
         {"Loading: 95%", "Loading: 123456789%", "Loading: 200%"},
         {"Loading: 95%", "Loading: 123456789%"}},
    };
    for (const Case& c : cases) EXPECT_EQ(kept(c.lines), c.kept) << c.name;
}

}  // namespace
}  // namespace ovl::integrity
