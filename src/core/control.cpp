#include "core/control.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/tool_error.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/control_markers.h"
#include "platform/errors.h"
#include "platform/known_folders.h"
#include "platform/process_id.h"
#include "platform/signals.h"

namespace ovl::core {
namespace {

struct Markers {
    // Empty: the event is absent and never signalled.
    std::filesystem::path cancel;
    std::filesystem::path pause;
    std::filesystem::path resume;
};

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

struct ControlState {
    std::atomic<bool> cancelRequested{false};
    bool installed = false;
    bool folderGiven = false;
    Markers markers;
    // The per-process markers live in a shared folder, so the process removes its own at exit.
    Markers ownMarkers;
    int ownerPid = 0;
    // When the cancel marker was last probed, in steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> lastCancelProbe{0};
    // The markers this run acted on: the cancel marker that latched the cancel, the pause
    // marker it paused for.
    std::atomic<bool> cancelMarkerActedOn{false};
    std::atomic<bool> pauseMarkerActedOn{false};
    std::atomic<CancelProbeClock> clock{&steadyNow};
};

ControlState& state() {
    static ControlState s;
    return s;
}

std::chrono::steady_clock::rep probeClockTicks() { return state().clock.load()().time_since_epoch().count(); }

constexpr auto resumeWaitSlice = std::chrono::milliseconds(250);
constexpr auto markerPollStep = std::chrono::milliseconds(10);

bool markerPresent(const std::filesystem::path& marker) {
    if (marker.empty()) return false;
    int error = 0;
    return platform::probeMarker(marker, error) == platform::MarkerState::Present;
}

Markers markersInFolder(const std::filesystem::path& folder) {
    return {folder / "cancel", folder / "pause", folder / "resume"};
}

std::filesystem::path absoluteFolder(const std::filesystem::path& folder) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(folder, error);
    return error ? folder : absolute;
}

void removeOwnMarkers() {
    ControlState& s = state();
    // A forked child inherits this handler but not the markers, which name its parent.
    if (s.ownerPid != platform::currentProcessId()) return;
    for (const auto* marker : {&s.ownMarkers.cancel, &s.ownMarkers.pause, &s.ownMarkers.resume}) {
        if (!marker->empty()) platform::removeMarker(*marker);
    }
}

void settlePerProcessMarkers(ControlState& s) {
    const std::string pid = std::to_string(platform::currentProcessId());
    std::filesystem::path folder;
    bool usable = false;
    try {
        folder = platform::runtimeDirectory();
        usable = platform::isUsableFolder(folder);
    } catch (const ToolError&) {
        usable = false;
    }
    const Markers named{folder / ("ostrandvale-cancel-" + pid), folder / ("ostrandvale-pause-" + pid),
                        folder / ("ostrandvale-resume-" + pid)};
    if (!usable) {
        logWarn("could not create cancel event " + pathToUtf8(named.cancel) +
                "; external cancellation unavailable (Ctrl+C still works)");
        logWarn("could not create pause event " + pathToUtf8(named.pause) + "; external pause unavailable");
        logWarn("could not create resume event " + pathToUtf8(named.resume) + "; external resume unavailable");
        return;
    }
    s.markers = named;
    s.ownMarkers = named;
    s.ownerPid = platform::currentProcessId();
    std::atexit(removeOwnMarkers);
}

// Waits up to one slice for the resume marker; false when the slice ended without it or a
// cancel arrived meanwhile.
bool waitSliceForResume(const std::filesystem::path& resume) {
    const auto deadline = std::chrono::steady_clock::now() + resumeWaitSlice;
    for (;;) {
        int error = 0;
        switch (platform::probeMarker(resume, error)) {
            case platform::MarkerState::Present:
                return true;
            case platform::MarkerState::Unreadable:
                platform::throwSystemError(error, "waiting for resume event");
            case platform::MarkerState::Absent:
                break;
        }
        if (state().cancelRequested.load() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(markerPollStep);
    }
}

}  // namespace

void installControlHandlers() {
    ControlState& s = state();
    if (s.installed) return;
    s.installed = true;
    if (!platform::installCancelSignalHandlers(s.cancelRequested)) {
        logWarn("sigaction failed; Ctrl+C will abort abruptly");
    }
    if (s.folderGiven) return;
    const char* environment = std::getenv("OSTRANDVALE_CONTROL_DIR");
    if (environment != nullptr && *environment != '\0') {
        s.markers = markersInFolder(absoluteFolder(pathFromUtf8(environment)));
        return;
    }
    settlePerProcessMarkers(s);
}

void setControlDirectory(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    // A cancel already signalled under the previous names must not be lost by the switch.
    isCancelRequested();
    ControlState& s = state();
    // A per-process marker acted on so far goes at exit; the new folder's marker was not acted on.
    s.cancelMarkerActedOn.store(false);
    s.folderGiven = true;
    s.markers = markersInFolder(absoluteFolder(folder));
}

bool isCancelRequested() {
    ControlState& s = state();
    if (s.cancelRequested.load()) return true;
    s.lastCancelProbe.store(probeClockTicks(), std::memory_order_relaxed);
    if (markerPresent(s.markers.cancel)) {
        s.cancelMarkerActedOn.store(true);
        s.cancelRequested.exchange(true);
        return true;
    }
    return false;
}

void throwIfCancelled(std::string_view what) {
    if (isCancelRequested()) throw CancelledError("cancelled by user during " + std::string(what));
}

void throwIfCancelledAtInterval(std::string_view what) {
    ControlState& s = state();
    if (!s.cancelRequested.load()) {
        const std::chrono::steady_clock::duration now{probeClockTicks()};
        const std::chrono::steady_clock::duration last{s.lastCancelProbe.load(std::memory_order_relaxed)};
        if (now - last < kCancelMarkerInterval) return;
    }
    throwIfCancelled(what);
}

void setCancelProbeClock(CancelProbeClock clock) { state().clock.store(clock != nullptr ? clock : &steadyNow); }

bool isPauseRequested() { return markerPresent(state().markers.pause); }

void waitForResume(std::string_view what) {
    const Markers& markers = state().markers;
    if (markers.resume.empty()) {
        throw ToolError("cannot resume " + std::string(what) + ": resume control event is unavailable");
    }
    state().pauseMarkerActedOn.store(true);
    for (;;) {
        throwIfCancelled(what);
        if (waitSliceForResume(markers.resume)) break;
    }
    if (!markers.pause.empty()) platform::removeMarker(markers.pause);
    platform::removeMarker(markers.resume);
    // Reset: a later pause marker is acted on only if the run pauses for it.
    state().pauseMarkerActedOn.store(false);
}

void removeMarkersActedOn() {
    ControlState& s = state();
    if (!s.folderGiven) return;
    if (s.cancelMarkerActedOn.load()) platform::removeMarker(s.markers.cancel);
    if (s.pauseMarkerActedOn.load() && !s.markers.pause.empty()) platform::removeMarker(s.markers.pause);
}

}  // namespace ovl::core
