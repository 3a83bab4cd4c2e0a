// A clock for the cancel marker's interval that moves only when the test moves it, so a test
// can tell a loop that probes the marker on every step from one that waits for the interval.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/control.h"
#include "test_support/volume_walk.h"

namespace ovl::test {

// Far from zero, so the first probe under this clock is due at once.
inline std::atomic<std::chrono::steady_clock::rep>& standingClockTicks() {
    static std::atomic<std::chrono::steady_clock::rep> ticks{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1000)).count()};
    return ticks;
}

inline std::chrono::steady_clock::time_point standingClockNow() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(standingClockTicks().load()));
}

inline void moveStandingClock(std::chrono::steady_clock::duration by) { standingClockTicks() += by.count(); }

// Puts the standing clock in place and makes `controlFolder` the control folder (which probes
// the cancel marker once, while it is still absent), then signals a cancel there.
inline void cancelWhileTheClockStands(const std::filesystem::path& controlFolder) {
    core::setCancelProbeClock(&standingClockNow);
    core::setControlDirectory(controlFolder);
    std::ofstream(controlFolder / "cancel") << "";
}

// For a death test (a cancel latches for the whole process): runs `walk` (which answers how
// many entries it read) twice with a cancel signalled, first while the clock stands, then after
// it moved by the interval. Prints "<entries of the first run> walked; <message of the second
// run>" and exits 0 when the first run ends and the second is cancelled.
[[noreturn]] inline void walkTwiceAcrossTheCancelInterval(const std::function<std::size_t()>& walk,
                                                          const std::filesystem::path& controlFolder) {
    cancelWhileTheClockStands(controlFolder);
    std::string outcome;
    try {
        outcome = std::to_string(walk()) + " walked; ";
    } catch (const CancelledError& e) {
        std::fprintf(stderr, "first walk: %s\n", e.what());
        std::exit(1);
    }
    moveStandingClock(core::kCancelMarkerInterval);
    try {
        walk();
    } catch (const CancelledError& e) {
        std::fprintf(stderr, "%s%s\n", outcome.c_str(), e.what());
        std::exit(0);
    }
    std::fprintf(stderr, "%ssecond walk ended\n", outcome.c_str());
    std::exit(2);
}

// The same for a whole-volume walk of `reader`.
[[noreturn]] inline void walkTwiceAcrossTheCancelInterval(fs::FilesystemReader& reader, image::ImageSource& image,
                                                          const std::filesystem::path& controlFolder) {
    walkTwiceAcrossTheCancelInterval([&] { return sortedVolumeWalk(reader, image).size(); }, controlFolder);
}

}  // namespace ovl::test
