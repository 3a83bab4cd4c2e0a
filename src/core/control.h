// Cooperative cancel and pause of a run. A cancel comes from SIGINT, SIGQUIT or SIGTERM or from
// a supervisor's "cancel" marker; pause and resume come only from markers. Nothing is
// interrupted asynchronously: long loops call throwIfCancelled at fixed points.
//
// The markers are files: "cancel", "pause" and "resume" in the control folder (--control-dir or
// OSTRANDVALE_CONTROL_DIR), else "ostrandvale-cancel-<pid>", "ostrandvale-pause-<pid>" and
// "ostrandvale-resume-<pid>" in the runtime folder. A marker is signalled while its file exists
// and reset by removing it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ovl::core {

// Called once by the process entry before anything else runs: installs the signal handlers and
// settles the marker names. Each failure is logged as a warning and start-up goes on.
void installControlHandlers();

// Makes the markers in `folder` the control events of this run (the value of --control-dir; it
// takes precedence over OSTRANDVALE_CONTROL_DIR). The folder need not exist yet. An empty path
// changes nothing. Call it before other threads start.
void setControlDirectory(const std::filesystem::path& folder);

// True once a cancel was requested; a cancel is latched and never taken back.
bool isCancelRequested();

// Throws CancelledError "cancelled by user during " + what when a cancel was requested.
void throwIfCancelled(std::string_view what);

// The cancel point of a loop that runs thousands of times a second (one image read, one catalog
// entry): the signal flag is read on every call, the cancel marker, whose probe is a system
// call, at most once per kCancelMarkerInterval, so a supervisor's cancel still ends the loop
// within that interval. Throws as throwIfCancelled does.
inline constexpr auto kCancelMarkerInterval = std::chrono::milliseconds(20);
void throwIfCancelledAtInterval(std::string_view what);

// The monotonic clock that interval is measured by: std::chrono::steady_clock::now unless a test
// puts another in place; nullptr restores it.
using CancelProbeClock = std::chrono::steady_clock::time_point (*)();
void setCancelProbeClock(CancelProbeClock clock);

// True while the pause marker exists. The caller decides whether it may pause here.
bool isPauseRequested();

// Blocks until the resume marker exists, then resets pause and resume (in that order). A cancel
// while waiting throws CancelledError within about 250 ms and leaves the pause marker in place
// (until removeMarkersActedOn).
// Throws ToolError when there is no resume marker to wait for.
void waitForResume(std::string_view what);

// Called once the command has ended: in the folder given with --control-dir, removes the cancel
// marker that cancelled this run and the pause marker it paused for, so that they do not stop
// the next run started with the same folder. Markers the run never acted on stay, and so do
// those of a folder named by OSTRANDVALE_CONTROL_DIR, which the program's own child processes
// inherit and watch too. Failures are ignored.
void removeMarkersActedOn();

}  // namespace ovl::core
