#include "image/window_cache.h"

#include <algorithm>

namespace ovl::image {
namespace {

// Tiny windows (the tails of short frames) must not make the eviction scans long.
constexpr std::size_t kMaxWindows = 64;

}  // namespace

WindowSpan windowSpanFor(const FrameIndexEntry& frame, std::uint64_t offset) {
    const std::uint64_t k = (offset - frame.raw_offset) / kImageWindowBytes * kImageWindowBytes;
    return {frame.raw_offset + k, std::min(kImageWindowBytes, frame.raw_length - k)};
}

const WindowCache::Window* WindowCache::find(std::uint64_t offset) {
    const auto holds = [offset](const Window& w) { return offset >= w.span.base && offset - w.span.base < w.span.length; };
    if (last_ != nullptr && holds(*last_)) {
        last_->lastUse = ++clock_;
        return last_;
    }
    auto it = windows_.upper_bound(offset);
    if (it == windows_.begin()) return nullptr;
    --it;
    if (!holds(it->second)) return nullptr;
    it->second.lastUse = ++clock_;
    last_ = &it->second;
    return last_;
}

void WindowCache::remove(std::map<std::uint64_t, Window>::iterator it) {
    if (last_ == &it->second) last_ = nullptr;
    held_ -= it->second.capacity;
    windows_.erase(it);
}

bool WindowCache::evictOldest(platform::PageBuffer& buffer, std::uint64_t& capacity) {
    auto oldest = windows_.end();
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->second.lastUse >= passStart_) continue;
        if (oldest == windows_.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (oldest == windows_.end()) return false;
    buffer = std::move(oldest->second.bytes);
    capacity = oldest->second.capacity;
    remove(oldest);
    return true;
}

std::uint8_t* WindowCache::add(const WindowSpan& span) {
    if (const auto same = windows_.find(span.base); same != windows_.end()) remove(same);
    platform::PageBuffer reuse;
    std::uint64_t reuseCapacity = 0;
    const auto fits = [&] { return held_ + (reuse ? reuseCapacity : span.length) <= capacity_; };
    while (!fits() || windows_.size() >= kMaxWindows) {
        platform::PageBuffer evicted;
        std::uint64_t evictedCapacity = 0;
        if (!evictOldest(evicted, evictedCapacity)) return nullptr;
        if (!reuse && evictedCapacity >= span.length) {
            reuse = std::move(evicted);
            reuseCapacity = evictedCapacity;
        }
    }
    Window& w = windows_[span.base];
    w.span = span;
    if (reuse) {
        w.bytes = std::move(reuse);
        w.capacity = reuseCapacity;
    } else {
        w.bytes = platform::PageBuffer(static_cast<std::size_t>(span.length));
        w.capacity = span.length;
    }
    w.lastUse = ++clock_;
    held_ += w.capacity;
    return w.bytes.get();
}

void WindowCache::touch(std::uint64_t base) {
    const auto it = windows_.find(base);
    if (it != windows_.end()) it->second.lastUse = ++clock_;
}

void WindowCache::dropPass() {
    for (auto it = windows_.begin(); it != windows_.end();) {
        const auto next = std::next(it);
        if (it->second.lastUse >= passStart_) remove(it);
        it = next;
    }
}

}  // namespace ovl::image
