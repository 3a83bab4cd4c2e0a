// A reader's cache of parsed metadata with a cap on its entries and on the bytes they hold, so
// that a hostile volume cannot make a reader keep more than its limits however much it is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <utility>

namespace ovl::fs {

// What a full cache does to make room for one more entry.
enum class WhenFull {
    kClearAll,       // forget everything: cheap, and the next reads fill it again
    kDropLowestKey,  // forget the entries with the smallest keys until the new one fits
    kDropOldest,     // forget the entries inserted first, whatever was used since, until it fits
};

inline constexpr std::size_t kNoEntryLimit = std::numeric_limits<std::size_t>::max();
inline constexpr std::uint64_t kNoByteLimit = std::numeric_limits<std::uint64_t>::max();

// `Map` is std::map or std::unordered_map; dropping the lowest key needs an ordered one. The
// cache charges each entry the bytes its insert names, on top of the map's own bookkeeping.
template <typename Key, typename Value, WhenFull Policy, template <typename...> class Map = std::map>
class BoundedCache {
    static_assert(
        Policy != WhenFull::kDropLowestKey || requires { typename Map<Key, int>::key_compare; },
        "dropping the lowest key needs an ordered map");

public:
    explicit BoundedCache(std::size_t maxEntries, std::uint64_t maxBytes = kNoByteLimit)
        : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

    // The cached value, or nullptr. Good until the next insert or clear.
    Value* find(const Key& key) {
        const auto found = slots_.find(key);
        return found == slots_.end() ? nullptr : &found->second.value;
    }

    // Caches `value` under `key` (replacing what was there), charging `bytes` against the byte
    // limit; a full cache first makes room by its policy. An entry larger than the whole limit
    // is still kept, alone.
    Value& insert(const Key& key, Value value, std::uint64_t bytes = 0) {
        if (const auto found = slots_.find(key); found != slots_.end()) {
            bytes_ -= found->second.bytes;
            slots_.erase(found);
            if constexpr (Policy == WhenFull::kDropOldest) order_.erase(std::find(order_.begin(), order_.end(), key));
        }
        if constexpr (Policy == WhenFull::kClearAll) {
            if (full(bytes)) clear();
        } else {
            while (!slots_.empty() && full(bytes)) {
                const auto victim = Policy == WhenFull::kDropOldest ? slots_.find(order_.front()) : slots_.begin();
                bytes_ -= victim->second.bytes;
                slots_.erase(victim);
                if constexpr (Policy == WhenFull::kDropOldest) order_.pop_front();
            }
        }
        bytes_ += bytes;
        if constexpr (Policy == WhenFull::kDropOldest) order_.push_back(key);
        return slots_.emplace(key, Slot{std::move(value), bytes}).first->second.value;
    }

    void clear() {
        slots_.clear();
        order_.clear();
        bytes_ = 0;
    }
    std::size_t size() const { return slots_.size(); }
    std::uint64_t bytes() const { return bytes_; }

private:
    struct Slot {
        Value value;
        std::uint64_t bytes = 0;
    };

    bool full(std::uint64_t adding) const {
        return slots_.size() >= maxEntries_ || bytes_ > maxBytes_ || adding > maxBytes_ - bytes_;
    }

    std::size_t maxEntries_;
    std::uint64_t maxBytes_;
    std::uint64_t bytes_ = 0;
    Map<Key, Slot> slots_;
    std::deque<Key> order_;  // insertion order, kept for kDropOldest only
};

}  // namespace ovl::fs
