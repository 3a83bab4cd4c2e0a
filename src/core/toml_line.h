// The lines of one of the program's TOML files: each line once, numbered, and what a trimmed
// line is (blank or comment, a table header, a key = value).
#pragma once

#include <cstddef>
#include <string_view>

namespace ovl::core::toml {

struct LineParts {
    enum class Kind { blank, header, assignment, noEquals };
    Kind kind = Kind::blank;
    std::string_view key;    // before the first '=', untrimmed
    std::string_view value;  // after it, untrimmed
};

// `line` trimmed by the reader's own rule. Empty or starting with '#': blank; starting with '[':
// header; else split at the first '='.
LineParts splitLine(std::string_view line);

// Calls visit(line, number) for every line feed separated line, numbered from 1 (a carriage
// return before the feed stays in the line).
template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t number = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        visit(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), ++number);
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

}  // namespace ovl::core::toml
