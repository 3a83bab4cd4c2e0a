#include "core/output_lines.h"

#include <utility>

namespace ovl::core {

OutputLines::OutputLines(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}

void OutputLines::add(const char* data, std::size_t length) {
    for (std::size_t at = 0; at < length; ++at) {
        const char c = data[at];
        // A carriage return ends a line too: progress redrawn in place is one line per state.
        if (c == '\n' || c == '\r') {
            finish();
            continue;
        }
        pending_ += c;
        if (pending_.size() == kMaxLine) finish();
    }
}

void OutputLines::finish() {
    if (pending_.empty()) return;
    onLine_(pending_);
    pending_.clear();
}

}  // namespace ovl::core
