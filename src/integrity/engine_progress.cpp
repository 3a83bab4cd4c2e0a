#include "integrity/engine_progress.h"

#include <algorithm>

namespace ovl::integrity {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The stage and the tens of percent (0 to 10) of a progress line; false for any other line.
bool parseProgress(std::string_view line, std::string_view& stage, int& tens) {
    if (line.empty() || line.back() != '%') return false;
    std::size_t end = line.size() - 1;
    std::size_t start = end;
    while (start > 0 && (isDigit(line[start - 1]) || line[start - 1] == '.')) --start;
    const std::string_view number = line.substr(start, end - start);
    if (number.empty() || !isDigit(number.front())) return false;
    // Whole percent only: "39.9" counts as 39, more than three digits as 100.
    int whole = 0;
    for (std::size_t i = 0; i < number.size() && isDigit(number[i]); ++i)
        whole = std::min(whole * 10 + (number[i] - '0'), 1000);
    tens = std::min(whole, 100) / 10;
    stage = line.substr(0, start);
    return true;
}

}  // namespace

bool EngineProgressLines::keep(std::string_view line) {
    std::string_view stage;
    int tens = 0;
    if (!parseProgress(line, stage, tens)) return true;
    const auto known = tens_.find(stage);
    if (known == tens_.end()) {
        if (tens_.size() >= kMaxStages) return false;
        tens_.emplace(std::string(stage), tens);
        return true;
    }
    if (tens <= known->second) return false;
    known->second = tens;
    return true;
}

}  // namespace ovl::integrity
