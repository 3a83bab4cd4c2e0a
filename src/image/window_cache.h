// Decoded windows of the raw image (at most 64 MiB each, aligned to their frame's start) kept
// for reuse, least recently used out first, within a fixed byte budget.
//
// A window is stored sector by sector (512 bytes of the image each) without the sector's
// trailing zero bytes, in pieces of 2 MiB: free space and the tails of small files cost
// nothing, so the metadata of a whole disk image usually stays held after one decode of each
// frame. Pieces of evicted windows are reused, so memory is faulted in and zeroed by the system
// only once.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "archive/frame_index.h"
#include "platform/page_buffer.h"

namespace ovl::image {

inline constexpr std::uint64_t kImageWindowBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kWindowCacheBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kWindowSectorBytes = 512;
inline constexpr std::uint64_t kWindowPieceBytes = std::uint64_t{2} << 20;

// Where a window lies in the raw image.
struct WindowSpan {
    std::uint64_t base = 0;
    std::uint64_t length = 0;

    friend bool operator==(const WindowSpan&, const WindowSpan&) = default;
};

// The window of `frame` that holds `offset`: windows are counted in whole 64 MiB steps from the
// frame's raw start, and the last one ends with the frame.
WindowSpan windowSpanFor(const archive::FrameIndexEntry& frame, std::uint64_t offset);

class WindowCache {
public:
    // Never less than one whole window with its sector table: the window a read wants always fits.
    explicit WindowCache(std::uint64_t capacityBytes = kWindowCacheBytes);
    ~WindowCache();
    WindowCache(const WindowCache&) = delete;
    WindowCache& operator=(const WindowCache&) = delete;

    // Copies from `offset` on as many bytes as the window holding it has, at most `length`, and
    // makes that window the most recently used; 0 when no window holds `offset`.
    std::uint64_t copy(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length);
    // Whether a window starting at `base` is held.
    bool holds(std::uint64_t base) const { return windows_.count(base) != 0; }

    // Starts a decoding pass: what it adds is dropped together by dropPass.
    void beginPass();
    // Starts filling a window for `span` (replacing one at the same base). The wanted window of
    // a pass may evict every other window and always fits; the others of the pass only take
    // room that no older window needs less, and without `mayEvict` only room that is free:
    // false when there is none.
    bool open(const WindowSpan& span, bool wanted, bool mayEvict = true);
    // Adds the next bytes of the open window: whole sectors, except the window's last; the
    // window is complete with its last sector. False when
    // no room is left: the open window is dropped and the rest of its bytes are not wanted.
    bool append(const std::uint8_t* bytes, std::uint64_t length);
    // Marks the window at `base` most recently used.
    void touch(std::uint64_t base);
    // Removes every window the current pass added (the pass failed; its bytes are not trusted).
    void dropPass();

    // Memory held: pieces (in use and spare) and sector tables.
    std::uint64_t bytesHeld() const { return held_; }
    std::size_t windowCount() const { return windows_.size(); }

private:
    struct Window {
        WindowSpan span;
        std::vector<std::uint32_t> sectorEnds;  // per sector, where its stored bytes end
        std::vector<platform::PageBuffer> pieces;
        std::uint64_t stored = 0;  // bytes stored over all pieces
        std::uint64_t lastUse = 0;
        std::uint64_t pass = 0;
        bool wanted = false;
    };
    using Windows = std::map<std::uint64_t, Window>;

    Window* find(std::uint64_t offset);
    // Copies `length` stored bytes from `at` in the window's pieces.
    static void readStored(const Window& window, std::uint64_t at, std::uint8_t* destination, std::uint64_t length);
    // A piece for the open window, evicting windows as its kind allows; empty when none is left.
    platform::PageBuffer takePiece();
    // Makes room for `bytes` more, evicting windows as the open window's kind allows.
    bool makeRoom(std::uint64_t bytes);
    // Evicts the least recently used window the open one may evict; false when there is none.
    bool evictOne();
    void remove(Windows::iterator it);
    void abandonOpen();

    std::uint64_t capacity_;
    std::uint64_t held_ = 0;
    std::uint64_t clock_ = 0;
    std::uint64_t pass_ = 0;
    Windows windows_;  // by base
    Windows::iterator open_ = windows_.end();
    bool openWanted_ = false;  // the kind of window being opened or filled
    bool openMayEvict_ = true;
    std::vector<platform::PageBuffer> spare_;  // pieces of evicted windows, for reuse
    Window* last_ = nullptr;                   // the window copy used last
};

}  // namespace ovl::image
