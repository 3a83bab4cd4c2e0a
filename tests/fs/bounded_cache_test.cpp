// The readers' capped metadata cache: what a full cache forgets under each policy, and that
// neither its entry count nor its bytes pass their limits.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "fs/bounded_cache.h"

namespace ovl::fs {
namespace {

// The charge defaults to 0, so rows that test the entry count alone can write just {5}.
struct Insert {
    int key = 0;
    std::uint64_t bytes = 0;
};

struct Outcome {
    std::vector<int> kept;  // the keys still cached, ascending
    std::uint64_t bytes = 0;
    // The defaulted comparison covers both the keys and the byte total, so an eviction that
    // forgets to return its charge fails the row.
    bool operator==(const Outcome&) const = default;
};

// Policy and Map are template arguments, so each combination under test is a separate
// instantiation.
template <WhenFull Policy, template <typename...> class Map = std::map>
Outcome run(std::size_t maxEntries, std::uint64_t maxBytes, const std::vector<Insert>& inserts) {
    BoundedCache<int, std::string, Policy, Map> cache(maxEntries, maxBytes);
    for (const Insert& insert : inserts) {
        // insert hands back the stored value, even for an entry larger than the whole byte limit.
        EXPECT_EQ(cache.insert(insert.key, "v" + std::to_string(insert.key), insert.bytes),
                  "v" + std::to_string(insert.key));
        // The byte total is not checked here, because a lone entry above the limit is kept and
        // exceeds it.
        EXPECT_LE(cache.size(), maxEntries);
    }
    Outcome outcome;
    // Probing keys in ascending order gives a sorted `kept` whatever order the map has. Rows must
    // use keys from 0 to 99; a cached key outside that range would fail the size comparison below.
    for (int key = 0; key < 100; ++key) {
        if (const std::string* value = cache.find(key)) {
            EXPECT_EQ(*value, "v" + std::to_string(key));
            outcome.kept.push_back(key);
        }
    }
    EXPECT_EQ(outcome.kept.size(), cache.size());
    outcome.bytes = cache.bytes();
    return outcome;
}

TEST(BoundedCache, AFullCacheMakesRoomByItsPolicy) {
    // A table row cannot carry a template argument, so it carries a Kind that the switch below
    // turns into one.
    enum class Kind { kClearAll, kClearAllUnordered, kDropLowestKey, kDropOldest };
    const struct {
        const char* what;
        Kind kind;
        std::size_t maxEntries;
        std::uint64_t maxBytes;
        std::vector<Insert> inserts;
        Outcome outcome;
    } cases[] = {
        {"below the limits nothing goes", Kind::kClearAll, 3, 100, {{1, 10}, {2, 20}, {3, 30}}, {{1, 2, 3}, 60}},
        {"the entry past the count clears all", Kind::kClearAll, 3, kNoByteLimit, {{5}, {1}, {9}, {4}}, {{4}, 0}},
        {"unordered alike", Kind::kClearAllUnordered, 3, kNoByteLimit, {{5}, {1}, {9}, {4}}, {{4}, 0}},
        {"the entry past the bytes clears all", Kind::kClearAll, 10, 100, {{1, 60}, {2, 40}, {3, 1}}, {{3}, 1}},
        {"exactly the byte limit still fits", Kind::kClearAll, 10, 100, {{1, 60}, {2, 40}}, {{1, 2}, 100}},
        {"bytes only", Kind::kClearAll, kNoEntryLimit, 100, {{1, 50}, {2, 50}, {3, 50}, {4, 50}}, {{3, 4}, 100}},
        {"an entry above the limit is kept alone", Kind::kClearAll, 10, 100, {{1, 10}, {2, 500}}, {{2}, 500}},
        {"the lowest key goes, not the oldest",
         Kind::kDropLowestKey,
         3,
         kNoByteLimit,
         {{5}, {1}, {9}, {4}},
         {{4, 5, 9}, 0}},
        {"lowest keys go until the bytes fit",
         Kind::kDropLowestKey,
         10,
         100,
         {{1, 40}, {2, 30}, {3, 30}, {4, 50}},
         {{3, 4}, 80}},
        {"a key inserted again is replaced, charged once",
         Kind::kDropLowestKey,
         2,
         100,
         {{1, 40}, {2, 30}, {1, 50}},
         {{1, 2}, 80}},
        {"replaced under clear-all", Kind::kClearAll, 2, kNoByteLimit, {{1}, {2}, {2}}, {{1, 2}, 0}},
        {"the oldest goes, not the lowest key",
         Kind::kDropOldest,
         3,
         kNoByteLimit,
         {{5}, {1}, {9}, {4}},
         {{1, 4, 9}, 0}},
        {"oldest go until the bytes fit",
         Kind::kDropOldest,
         kNoEntryLimit,
         100,
         {{3, 40}, {1, 30}, {2, 30}, {4, 50}},
         {{2, 4}, 80}},
        {"a key inserted again becomes the newest",
         Kind::kDropOldest,
         2,
         100,
         {{1, 40}, {2, 30}, {1, 50}, {3, 10}},
         {{1, 3}, 60}},
    };
    for (const auto& c : cases) {
        // The checks inside run do not know their row, so the trace adds its name to their
        // failures too.
        SCOPED_TRACE(c.what);
        Outcome outcome;
        switch (c.kind) {
            // With 60 and 40 cached under a limit of 100, one more byte empties the cache and
            // leaves the new entry with a total of 1. Inserting key 2 again into a full cache of
            // two is no third entry, so nothing is cleared.
            case Kind::kClearAll:
                outcome = run<WhenFull::kClearAll>(c.maxEntries, c.maxBytes, c.inserts);
                break;
            case Kind::kClearAllUnordered:
                outcome = run<WhenFull::kClearAll, std::unordered_map>(c.maxEntries, c.maxBytes, c.inserts);
                break;
            // With 40, 30 and 30 cached, an entry of 50 first drops key 1, leaving 60 + 50 = 110,
            // still too much; dropping key 2 as well gives 30 + 50 = 80. A replaced key gives back
            // its old charge: 30 + 50 = 80, not 120.
            case Kind::kDropLowestKey:
                outcome = run<WhenFull::kDropLowestKey>(c.maxEntries, c.maxBytes, c.inserts);
                break;
            // An unordered map has no useful order of its own, so age must be tracked by the
            // cache. After 1, 2 and 1 again, key 2 is the oldest, so inserting 3 drops it and
            // leaves 50 + 10 = 60.
            case Kind::kDropOldest:
                outcome = run<WhenFull::kDropOldest, std::unordered_map>(c.maxEntries, c.maxBytes, c.inserts);
                break;
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(BoundedCache, ClearForgetsEntriesAndBytes) {
    BoundedCache<int, int, WhenFull::kDropLowestKey> cache(4, 100);
    cache.insert(1, 10, 30);
    cache.insert(2, 20, 30);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.find(1), nullptr);
    // An entry of exactly the limit shows that clear returned the earlier 60 bytes: were they
    // still charged, the total below would not be 100.
    EXPECT_EQ(cache.insert(3, 30, 100), 30);
    EXPECT_EQ(cache.bytes(), 100u);
}

}  // namespace
}  // namespace ovl::fs
