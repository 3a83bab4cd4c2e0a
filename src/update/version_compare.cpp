/*
 * Orders two dotted versions by turning each into four capped integers and comparing them from the
 * left, so the first difference decides.
 */
#include "update/version_compare.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ovl::update {
namespace {

constexpr std::size_t kComponents = 4;
constexpr std::int64_t kLargest = 2147483647;

std::array<std::int64_t, kComponents> components(std::string_view text) {
    std::array<std::int64_t, kComponents> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kComponents; ++i) {
        std::int64_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Capping after each digit keeps the value * 10 within 64 bits however long the run of
            // digits is; the cap is one past the limit, and the min after the loop brings it back.
            value = std::min<std::int64_t>(value * 10 + (text[at] - '0'), kLargest + 1);
            ++at;
        }
        out[i] = std::min(value, kLargest);
        if (at >= text.size() || text[at] != '.') break;
        ++at;
    }
    return out;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    const auto left = components(a);
    const auto right = components(b);
    for (std::size_t i = 0; i < kComponents; ++i) {
        if (left[i] < right[i]) return -1;
        if (left[i] > right[i]) return 1;
    }
    return 0;
}

}  // namespace ovl::update
