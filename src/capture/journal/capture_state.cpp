/*
 * Maps capture states to the words stored in the journal and back, with the switch as the one list
 * of spellings that the parser also searches.
 */
#include "capture/journal/capture_state.h"

#include "base/tool_error.h"

namespace ovl::capture {

std::string captureStateName(CaptureState state) {
    switch (state) {
        case CaptureState::Initializing:
            return "initializing";
        case CaptureState::Capturing:
            return "capturing";
        case CaptureState::Paused:
            return "paused";
        case CaptureState::Failed:
            return "failed";
        case CaptureState::Finalizing:
            return "finalizing";
        case CaptureState::Complete:
            return "complete";
    }
    // Not a word the parser accepts, so a journal holding it cannot be read back.
    return "unknown";
}

CaptureState parseCaptureState(std::string_view word) {
    // A new state must be added here too, or its word would be written and then refused on
    // reading.
    for (const CaptureState state : {CaptureState::Initializing, CaptureState::Capturing, CaptureState::Paused,
                                     CaptureState::Failed, CaptureState::Finalizing, CaptureState::Complete}) {
        if (word == captureStateName(state)) return state;
    }
    throw ToolError("unsupported capture journal state: " + std::string(word));
}

}  // namespace ovl::capture
