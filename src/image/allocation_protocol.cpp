/*
 * Holds the text side of the worker protocol: splitting lines into words, reading strict decimals,
 * and writing a plan as lines. The functions share no state.
 */
#include "image/allocation_protocol.h"

#include <limits>

#include "base/tool_error.h"

namespace ovl::image {
namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::filesystem::path allocationResponsePath(const std::filesystem::path& basePath, std::uint64_t seq) {
    std::filesystem::path path = basePath;
    // Appends to the file name without a separator: base "resp" and 7 give "resp.7".
    path += "." + std::to_string(seq);
    return path;
}

// The words are views into the caller's text and must not outlive it. A blank line gives an empty
// list.
std::vector<std::string_view> splitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isWhiteSpace(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !isWhiteSpace(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool parseDecimalWord(std::string_view word, std::uint64_t& value) {
    if (word.empty()) return false;
    std::uint64_t result = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the result can't wrap: after 1844674407370955161 a final 5
        // is accepted (2^64 - 1) and a 6 is refused.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    // Set only on success; a failed parse leaves the caller's value untouched.
    value = result;
    return true;
}

std::uint64_t parseWorkerNumber(std::string_view word) {
    std::uint64_t value = 0;
    if (!parseDecimalWord(word, value)) throw ToolError("invalid allocation worker number");
    return value;
}

std::string noteSafe(std::string_view text) {
    std::string note(text.substr(0, kMaxAllocationNoteBytes));
    for (char& c : note) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return note;
}

// Notes are written as they stand, so line breaks must already be gone, as noteSafe ensures. The
// total is the plan's own field, not summed again here.
std::string formatAllocationPlanLines(const AllocationPlan& plan) {
    std::string text;
    for (const sources::BadRegion& range : plan.ranges) {
        text += "A " + std::to_string(range.offset) + " " + std::to_string(range.length) + "\n";
    }
    for (const std::string& note : plan.notes) text += "N " + note + "\n";
    text += "D " + std::to_string(plan.total) + "\n";
    return text;
}

}  // namespace ovl::image
