#include "capture/encode/library_call_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace ovl::capture {
namespace {

struct GaveUp {};

TEST(LibraryCallThread, ReturnsTheCallsResultAndRethrowsItsFailure) {
    LibraryCallThread thread;
    int polls = 0;
    const auto poll = [&polls] { ++polls; };
    EXPECT_EQ(thread.run([] { return std::size_t{42}; }, poll), 42u);
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_EQ(thread.run([caller] { return std::size_t{std::this_thread::get_id() != caller}; }, poll), 1u);
    EXPECT_THROW(thread.run([]() -> std::size_t { throw std::runtime_error("refused"); }, poll), std::runtime_error);
    EXPECT_EQ(thread.run([] { return std::size_t{7}; }, poll), 7u);
}

// The caller stops waiting while the call cannot end (it waits for what only happens after the
// caller has given up), and the destructor waits for the call to end.
TEST(LibraryCallThread, APollThatThrowsEndsTheWaitWhileTheCallGoesOn) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    {
        LibraryCallThread thread;
        int polls = 0;
        EXPECT_THROW(thread.run(
                         [released, &ended] {
                             released.wait();
                             ended = true;
                             return std::size_t{0};
                         },
                         [&polls] {
                             if (++polls == 3) throw GaveUp{};
                         }),
                     GaveUp);
        EXPECT_FALSE(ended);
        release.set_value();
    }
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ovl::capture
