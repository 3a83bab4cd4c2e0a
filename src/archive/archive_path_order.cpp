/*
 * Orders archive paths by a UTF-16 key, with the original bytes breaking ties. The pairwise test
 * builds both keys at each call, while the permutation builds each path's key once and sorts
 * indices, and the in-place sort moves its strings along that permutation.
 */
#include "archive/archive_path_order.h"

#include <algorithm>
#include <numeric>

#include "core/text.h"

namespace ovl::archive {
namespace {

// The UTF-16 text with the separator as U+0000, which no name can hold, so plain code unit
// comparison gives the order.
std::u16string orderKey(std::string_view path) {
    std::u16string key = core::utf8ToWide(path);
    // "a/b" becomes 0061 0000 0062 and so precedes "a-b", 0061 002D 0062; left as 002F, the
    // separator would sort after the hyphen.
    std::replace(key.begin(), key.end(), u'/', u'\0');
    return key;
}

bool keyLess(const std::u16string& keyA, std::string_view a, const std::u16string& keyB, std::string_view b) {
    if (keyA != keyB) return keyA < keyB;
    return a < b;
}

}  // namespace

bool pathOrderLess(std::string_view a, std::string_view b) { return keyLess(orderKey(a), a, orderKey(b), b); }

std::vector<std::size_t> pathOrderPermutation(const std::vector<std::string>& paths) {
    std::vector<std::u16string> keys;
    keys.reserve(paths.size());
    for (const auto& path : paths) keys.push_back(orderKey(path));
    std::vector<std::size_t> order(paths.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return keyLess(keys[x], paths[x], keys[y], paths[y]); });
    return order;
}

void sortInPathOrder(std::vector<std::string>& paths) {
    const auto order = pathOrderPermutation(paths);
    std::vector<std::string> sorted;
    sorted.reserve(paths.size());
    // Each index occurs once in the permutation, so no string is moved from twice.
    for (std::size_t index : order) sorted.push_back(std::move(paths[index]));
    paths = std::move(sorted);
}

}  // namespace ovl::archive
