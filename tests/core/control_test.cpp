#include "core/control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/tool_error.h"
#include "test_support/cancel_probe_clock.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << ""; }

// Pause and resume never latch, so they can run in the test process itself.
TEST(ControlMarkers, PauseThenResumeResetsBothMarkers) {
    test::TempDir dir;
    setControlDirectory(dir.path());
    EXPECT_FALSE(isPauseRequested());
    touch(dir.path() / "pause");
    EXPECT_TRUE(isPauseRequested());
    touch(dir.path() / "resume");
    waitForResume("imaging");
    EXPECT_FALSE(fs::exists(dir.path() / "pause"));
    EXPECT_FALSE(fs::exists(dir.path() / "resume"));
    EXPECT_FALSE(isPauseRequested());
    EXPECT_FALSE(isCancelRequested());
}

TEST(ControlMarkers, AResumeWithoutAPauseIsKeptForTheNextWait) {
    test::TempDir dir;
    setControlDirectory(dir.path());
    touch(dir.path() / "resume");
    EXPECT_FALSE(isPauseRequested());
    EXPECT_TRUE(fs::exists(dir.path() / "resume"));
    waitForResume("imaging");  // returns at once
    EXPECT_FALSE(fs::exists(dir.path() / "resume"));
}

TEST(ControlMarkers, AResumeArrivingDuringTheWaitEndsIt) {
    test::TempDir dir;
    setControlDirectory(dir.path());
    touch(dir.path() / "pause");
    std::thread supervisor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        touch(dir.path() / "resume");
    });
    waitForResume("imaging");
    supervisor.join();
    EXPECT_FALSE(fs::exists(dir.path() / "pause"));
    EXPECT_FALSE(fs::exists(dir.path() / "resume"));
}

// A cancel latches for the rest of the process, so these run in a forked child.
TEST(ControlMarkersDeathTest, CancelWhilePausedThrowsAndKeepsThePause) {
    test::TempDir dir;
    touch(dir.path() / "pause");
    EXPECT_EXIT(
        {
            setControlDirectory(dir.path());
            std::thread supervisor([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                touch(dir.path() / "cancel");
            });
            try {
                waitForResume("rescue imaging");
            } catch (const CancelledError& e) {
                supervisor.join();
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(4);
            }
            supervisor.join();
            std::exit(0);
        },
        testing::ExitedWithCode(4), "^cancelled by user during rescue imaging\n$");
    EXPECT_TRUE(fs::exists(dir.path() / "pause"));
}

TEST(ControlMarkersDeathTest, ACancelMarkerLatches) {
    test::TempDir dir;
    EXPECT_EXIT(
        {
            setControlDirectory(dir.path());
            if (isCancelRequested()) std::exit(1);
            touch(dir.path() / "cancel");
            if (!isCancelRequested()) std::exit(2);
            fs::remove(dir.path() / "cancel");
            if (!isCancelRequested()) std::exit(3);
            try {
                throwIfCancelled("PAR2 generation");
            } catch (const CancelledError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(4);
            }
            std::exit(5);
        },
        testing::ExitedWithCode(4), "^cancelled by user during PAR2 generation\n$");
}

// Code that tolerates a failure catches ToolError or std::exception; a cancel must pass through
// both without a word of its own and keep its text for the top level.
TEST(ControlMarkersDeathTest, ACancelPassesACatchOfOrdinaryErrors) {
    test::TempDir dir;
    EXPECT_EXIT(
        {
            setControlDirectory(dir.path());
            touch(dir.path() / "cancel");
            try {
                try {
                    throwIfCancelled("reading FAT chains");
                } catch (const ToolError& e) {
                    std::fprintf(stderr, "swallowed as an ordinary error: %s\n", e.what());
                    std::exit(2);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "swallowed as a standard exception: %s\n", e.what());
                    std::exit(3);
                }
            } catch (const CancelledError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(4);
            }
            std::exit(5);
        },
        testing::ExitedWithCode(4), "^cancelled by user during reading FAT chains\n$");
}

// Per-item checks of fast loops probe the marker at most once per interval, yet a cancel still
// ends the loop, with the loop's own step name, and stays latched for every later check.
TEST(ControlMarkersDeathTest, IntervalChecksStillSeeACancelMarker) {
    test::TempDir dir;
    EXPECT_EXIT(
        {
            setControlDirectory(dir.path());
            throwIfCancelledAtInterval("cataloging image files");
            touch(dir.path() / "cancel");
            try {
                for (;;) throwIfCancelledAtInterval("cataloging image files");
            } catch (const CancelledError& e) {
                fs::remove(dir.path() / "cancel");
                try {
                    throwIfCancelledAtInterval("reading archive filesystem");
                } catch (const CancelledError& again) {
                    std::fprintf(stderr, "%s; %s\n", e.what(), again.what());
                    std::exit(0);
                }
            }
            std::exit(1);
        },
        testing::ExitedWithCode(0),
        "^cancelled by user during cataloging image files; cancelled by user during reading archive filesystem\n$");
}

// The marker is looked at when a whole interval has passed on the clock since the last look, and
// not before, however often the loop calls.
TEST(ControlMarkersDeathTest, IntervalChecksLookAtTheMarkerWhenTheIntervalHasPassed) {
    test::TempDir dir;
    EXPECT_EXIT(
        {
            test::cancelWhileTheClockStands(dir.path());
            int calls = 0;
            try {
                for (; calls < 100000; ++calls) throwIfCancelledAtInterval("cataloging image files");
                test::moveStandingClock(kCancelMarkerInterval - std::chrono::nanoseconds(1));
                for (; calls < 200000; ++calls) throwIfCancelledAtInterval("cataloging image files");
                test::moveStandingClock(std::chrono::nanoseconds(1));
                throwIfCancelledAtInterval("cataloging image files");
            } catch (const CancelledError& e) {
                std::fprintf(stderr, "%d calls; %s\n", calls, e.what());
                std::exit(0);
            }
            std::exit(1);
        },
        testing::ExitedWithCode(0), "^200000 calls; cancelled by user during cataloging image files\n$");
}

}  // namespace
}  // namespace ovl::core
