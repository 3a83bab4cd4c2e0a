// What of an external recovery engine's output reaches the log. The engine is another program:
// one that prints without end (a loop, a line without an end) must fill neither the disk the log
// lies on nor the program's memory, and what it says last, where a failure says why, must stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/output_lines.h"
#include "integrity/engine_progress.h"

namespace ovl::integrity {

class EngineOutputLog {
public:
    // Of the lines the progress filter keeps (engine_progress.h), the log gets the first
    // kFirstLines as they come and the last kLastLines once the engine has ended, each cut at
    // kMaxLineBytes.
    static constexpr std::size_t kFirstLines = 64;
    static constexpr std::size_t kLastLines = 64;
    static constexpr std::size_t kMaxLineBytes = 1024;

    // `log` gets each log line: "recovery engine: " and the engine's line, followed, for a line
    // that was cut, by " [N more byte(s) left out]".
    explicit EngineOutputLog(std::function<void(const std::string&)> log);
    EngineOutputLog(const EngineOutputLog&) = delete;
    EngineOutputLog& operator=(const EngineOutputLog&) = delete;

    // The engine's output as it arrives.
    void add(const char* data, std::size_t length);
    // Once the engine has ended, or its run failed: logs its unfinished last line, then, when
    // lines were left out between the first and the last, "left out N line(s) of the recovery
    // engine's output", then the last lines.
    void finish();

private:
    void take(std::string_view line, std::uint64_t cutBytes);

    std::function<void(const std::string&)> log_;
    EngineProgressLines progress_;
    core::OutputLines lines_;
    std::size_t logged_ = 0;
    std::deque<std::string> last_;
    std::uint64_t leftOut_ = 0;
};

}  // namespace ovl::integrity
