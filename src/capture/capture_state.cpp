/*
 * Maps each capture state to a fixed lowercase word.
 */
#include "capture/capture_state.h"

namespace ovl {

std::string captureStateName(CaptureState state) {
    switch (state) {
        case CaptureState::Initializing: return "initializing";
        case CaptureState::Capturing: return "capturing";
        case CaptureState::Paused: return "paused";
        case CaptureState::Failed: return "failed";
        case CaptureState::Finalizing: return "finalizing";
        case CaptureState::Complete: return "complete";
    }
    // A value outside the listed cases, such as one cast from an integer, ends here.
    return "unknown";
}

}  // namespace ovl
