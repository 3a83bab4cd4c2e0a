// The life states of a capture, as recorded in its journal.
#pragma once

#include <string>
#include <string_view>

namespace ovl::capture {

enum class CaptureState : int {
    Initializing = 0,
    Capturing = 1,
    Paused = 2,
    Failed = 3,
    Finalizing = 4,
    Complete = 5,
};

// The state's word; "unknown" for any value outside the list.
std::string captureStateName(CaptureState state);

// The state whose word equals the text exactly; otherwise ToolError
// "unsupported capture journal state: " + word.
CaptureState parseCaptureState(std::string_view word);

}  // namespace ovl::capture
