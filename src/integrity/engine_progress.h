// How much of an external recovery engine's progress reaches the log: par2 redraws "Loading:
// 39.9%" for every few kilobytes it reads, thousands of lines for one chunk. The log keeps its
// progress as the program keeps its own: the first line of each stage and one per ten percent.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ovl::integrity {

class EngineProgressLines {
public:
    // Whether the engine's line is logged. A progress line is one that ends in a number and '%'
    // ("Loading: 39.9%"); its stage is the text before the number. It is kept when its stage is
    // new or when it reaches a higher ten percent than any line of its stage kept before: par2
    // loads its files one after another, and on several threads at once, each from 0% again, so
    // the stage as a whole shows at most eleven lines. Every other line is kept. Past
    // kMaxStages stages, a new stage's progress is not logged.
    bool keep(std::string_view line);

    static constexpr std::size_t kMaxStages = 64;

private:
    std::map<std::string, int, std::less<>> tens_;  // stage -> highest ten percent kept
};

}  // namespace ovl::integrity
