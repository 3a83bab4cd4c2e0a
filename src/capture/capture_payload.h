// The capture run: one source turned into committed chunk parts of an archive directory,
// continuing from whatever the journal already records as committed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "capture/run/capture_run.h"
#include "sources/source_consistency_guard.h"

namespace ovl::capture {

// What the manifest needs of a capture run.
struct ImagingOutcome {
    std::string raw_image_sha256;            // of the whole raw image, earlier runs' parts included
    sources::SourceConsistencyReport guard;  // copied out so that it outlives the guard
};

// Replays earlier parts, engages the source guard, captures the rest of the source and leaves
// the journal in state finalizing. The guard is released before returning. `afterResumeCheck`,
// when set, runs once the committed parts have passed their replay (or when there are none),
// before anything else changes. The run's image hash starts empty.
ImagingOutcome capturePayload(CaptureRun& run, const std::function<void()>& afterResumeCheck = {});

}  // namespace ovl::capture
