/*
 * Collects bytes in one pending buffer and hands it to the callback at each line end; cut_ decides
 * whether an overlong line goes out in parts or is shortened with its lost bytes counted.
 */
#include "core/output_lines.h"

#include <utility>

namespace ovl::core {

OutputLines::OutputLines(std::function<void(std::string_view)> onLine)
    : onLine_([split = std::move(onLine)](std::string_view line, std::uint64_t) { split(line); }),
      maxLine_(kMaxLine),
      cut_(false) {}

OutputLines::OutputLines(std::function<void(std::string_view, std::uint64_t)> onCutLine, std::size_t maxLine)
    : onLine_(std::move(onCutLine)), maxLine_(maxLine == 0 ? 1 : maxLine), cut_(true) {}

void OutputLines::add(const char* data, std::size_t length) {
    for (std::size_t at = 0; at < length; ++at) {
        const char c = data[at];
        // A carriage return ends a line too: progress redrawn in place is one line per state.
        if (c == '\n' || c == '\r') {
            finish();
            continue;
        }
        // Reached only when cutting, as the other mode empties a full buffer at once: with a limit
        // of 4, "abcdefg" gives "abcd" and 3.
        if (pending_.size() == maxLine_) {
            ++cutBytes_;
            continue;
        }
        pending_ += c;
        if (!cut_ && pending_.size() == maxLine_) finish();
    }
}

void OutputLines::finish() {
    // The feed of a "\r\n" pair finds the buffer empty here, so the pair ends one line.
    if (pending_.empty()) return;
    onLine_(pending_, cutBytes_);
    pending_.clear();
    cutBytes_ = 0;
}

}  // namespace ovl::core
