/*
 * Output chunks are joined into lines, thinned of repeated progress, and passed to the log
 * callback: early lines at once, later ones through a bounded queue that finish() empties.
 */
#include "integrity/engine_output_log.h"

#include <utility>

namespace ovl::integrity {

EngineOutputLog::EngineOutputLog(std::function<void(const std::string&)> log)
    : log_(std::move(log)),
      lines_([this](std::string_view line, std::uint64_t cutBytes) { take(line, cutBytes); }, kMaxLineBytes) {}

void EngineOutputLog::add(const char* data, std::size_t length) { lines_.add(data, length); }

void EngineOutputLog::take(std::string_view line, std::uint64_t cutBytes) {
    // A cut line is no progress, whatever its first bytes end in.
    if (cutBytes == 0 && !progress_.keep(line)) return;
    std::string entry = "recovery engine: " + std::string(line);
    if (cutBytes > 0) entry += " [" + std::to_string(cutBytes) + " more byte(s) left out]";
    if (logged_ < kFirstLines) {
        ++logged_;
        log_(entry);
        return;
    }
    last_.push_back(std::move(entry));
    // Of 200 kept lines, 64 are logged at once and 136 queued; 72 drop off the front and 64
    // remain.
    if (last_.size() > kLastLines) {
        last_.pop_front();
        ++leftOut_;
    }
}

void EngineOutputLog::finish() {
    // Comes before the count is read: the unfinished line goes through take() and may still push
    // an entry out, raising leftOut_.
    lines_.finish();
    if (leftOut_ > 0) log_("left out " + std::to_string(leftOut_) + " line(s) of the recovery engine's output");
    leftOut_ = 0;
    for (const std::string& entry : last_) log_(entry);
    last_.clear();
}

}  // namespace ovl::integrity
