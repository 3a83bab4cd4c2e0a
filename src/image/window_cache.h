// Decoded windows of the raw image (at most 64 MiB each, aligned to their frame's start) kept
// for reuse, least recently used out first, within a fixed byte budget. The windows one
// decoding pass adds are never evicted by that same pass.
#pragma once

#include <cstdint>
#include <map>

#include "archive/frame_index.h"
#include "platform/page_buffer.h"

namespace ovl::image {

inline constexpr std::uint64_t kImageWindowBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kWindowCacheBytes = std::uint64_t{256} << 20;

// Where a window lies in the raw image.
struct WindowSpan {
    std::uint64_t base = 0;
    std::uint64_t length = 0;

    friend bool operator==(const WindowSpan&, const WindowSpan&) = default;
};

// The window of `frame` that holds `offset`: windows are counted in whole 64 MiB steps from the
// frame's raw start, and the last one ends with the frame.
WindowSpan windowSpanFor(const FrameIndexEntry& frame, std::uint64_t offset);

class WindowCache {
public:
    struct Window {
        WindowSpan span;
        platform::PageBuffer bytes;
        std::uint64_t capacity = 0;  // bytes allocated, at least span.length
        std::uint64_t lastUse = 0;
    };

    explicit WindowCache(std::uint64_t capacityBytes = kWindowCacheBytes) : capacity_(capacityBytes) {}

    // The window holding `offset`, now the most recently used; nullptr when none holds it.
    const Window* find(std::uint64_t offset);

    // Starts a decoding pass: windows added from now on stay until the pass ends.
    void beginPass() { passStart_ = ++clock_; }
    // A buffer to fill for a new window, after evicting the least recently used windows of
    // earlier passes as needed (an evicted buffer that is large enough is reused: fresh memory
    // costs a page fault per page, so large buffers are huge-page mappings); nullptr when even
    // that leaves too little room.
    std::uint8_t* add(const WindowSpan& span);
    // Marks the window at `base` most recently used.
    void touch(std::uint64_t base);
    // Removes every window the current pass added (the pass failed; its bytes are not trusted).
    void dropPass();

    std::uint64_t bytesHeld() const { return held_; }
    std::size_t windowCount() const { return windows_.size(); }

private:
    // Removes the least recently used window of an earlier pass and hands back its buffer;
    // false when there is none.
    bool evictOldest(platform::PageBuffer& buffer, std::uint64_t& capacity);
    void remove(std::map<std::uint64_t, Window>::iterator it);

    std::uint64_t capacity_;
    std::uint64_t held_ = 0;  // allocated bytes of all windows
    std::uint64_t clock_ = 0;
    std::uint64_t passStart_ = 0;
    std::map<std::uint64_t, Window> windows_;  // by base
    Window* last_ = nullptr;                   // the window find returned last
};

}  // namespace ovl::image
