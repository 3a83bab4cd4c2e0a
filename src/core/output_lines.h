// A child's captured output cut into lines as its pieces arrive, for a program whose console
// text must not reach standard output as it is (progress redrawn with carriage returns, lines
// split across pieces).
#pragma once

#include <cstddef>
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

    void add(const char* data, std::size_t length);
    // Passes on an unfinished last line.
    void finish();

private:
    std::function<void(std::string_view)> onLine_;
    std::string pending_;
};

}  // namespace ovl::core
