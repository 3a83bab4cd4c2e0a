// A child's captured output cut into lines as its pieces arrive, for a program whose console
// text must not reach standard output as it is (progress redrawn with carriage returns, lines
// split across pieces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ovl::core {

class OutputLines {
public:
    // A line longer than this is passed on in parts of this size.
    static constexpr std::size_t kMaxLine = 4096;

    // `onLine` gets each line without its line feed or carriage return; empty lines are dropped.
    explicit OutputLines(std::function<void(std::string_view)> onLine);
    // The same, but a line longer than `maxLine` (at least 1) is cut: `onCutLine` gets its first
    // `maxLine` bytes and how many more it had, so that a line without an end holds no more.
    OutputLines(std::function<void(std::string_view, std::uint64_t)> onCutLine, std::size_t maxLine);

    void add(const char* data, std::size_t length);
    // Passes on an unfinished last line.
    void finish();

private:
    std::function<void(std::string_view, std::uint64_t)> onLine_;
    std::size_t maxLine_;
    bool cut_;
    std::string pending_;
    std::uint64_t cutBytes_ = 0;  // of the pending line, past maxLine_
};

}  // namespace ovl::core
