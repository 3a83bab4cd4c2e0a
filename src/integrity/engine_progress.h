// How much of an external recovery engine's progress reaches the log: par2 redraws "Loading:
// 39.9%" for every few kilobytes it reads, thousands of lines for one chunk. The log keeps its
// progress as the program keeps its own: the first line of each stage and one per ten percent.
#pragma once

#include <string>
#include <string_view>

namespace ovl::integrity {

class EngineProgressLines {
public:
    // Whether the engine's line is logged. A progress line is one that ends in a number and '%'
    // ("Loading: 39.9%"); its stage is the text before the number. It is kept when it starts a
    // stage (another stage, or any other line, came before it) or reaches a higher ten percent
    // than the last one kept of its stage. Every other line is kept.
    bool keep(std::string_view line);

private:
    std::string stage_;
    int tens_ = 0;
    bool inStage_ = false;
};

}  // namespace ovl::integrity
