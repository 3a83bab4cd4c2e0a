/*
 * Translates assessment codes and query statuses to the words stored in the drive-health file and
 * back. Both directions use the same two arrays, where a word's position is its numeric value, so
 * reordering the words changes the meaning of files already written.
 */
#include "sources/drive_health_evidence.h"

#include <array>

namespace ovl::sources {
namespace {

constexpr std::array<const char*, 6> assessmentWords = {"unavailable",           "partial",          "stable-observed",
                                                        "changed-uninterpreted", "warning-observed", "worsened"};
constexpr std::array<const char*, 5> statusWords = {"available", "unsupported", "access-denied", "timed-out",
                                                    "io-error"};

}  // namespace

const char* assessmentCodeName(std::int32_t code) {
    // Code 0 takes this path too. An unknown code such as 9 is therefore written as "unavailable"
    // and reads back as 0.
    if (code < 1 || code > 5) return assessmentWords[0];
    return assessmentWords[static_cast<std::size_t>(code)];
}

const char* healthQueryStatusName(HealthQueryStatus status) {
    const auto value = static_cast<std::int32_t>(status);
    // Value 4 and anything out of range share the last word, which keeps the index within the
    // array.
    if (value < 0 || value > 3) return statusWords[4];
    return statusWords[static_cast<std::size_t>(value)];
}

std::optional<std::int32_t> assessmentCodeOfWord(std::string_view word) {
    // The match is exact and case-sensitive; the position found is the code.
    for (std::size_t code = 0; code < assessmentWords.size(); ++code) {
        if (word == assessmentWords[code]) return static_cast<std::int32_t>(code);
    }
    return std::nullopt;
}

std::optional<HealthQueryStatus> healthQueryStatusOfWord(std::string_view word) {
    for (std::size_t status = 0; status < statusWords.size(); ++status) {
        if (word == statusWords[status]) return static_cast<HealthQueryStatus>(status);
    }
    return std::nullopt;
}

}  // namespace ovl::sources
