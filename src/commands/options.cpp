#include "commands/options.h"

#include <limits>

#include "base/tool_error.h"

namespace ovl {
namespace {

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits to an unsigned value; false on overflow.
bool parseDigits(std::string_view digits, std::uint64_t limit, std::uint64_t& value) {
    value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

bool argEquals(std::string_view argument, std::string_view literal) { return argument == literal; }

std::string requireOptionValue(std::size_t& index, const Args& args) {
    if (index + 1 >= args.size()) throw ToolError("missing value for " + args[index]);
    ++index;
    return args[index];
}

std::filesystem::path requirePathOptionValue(std::size_t& index, const Args& args) {
    return std::filesystem::path(requireOptionValue(index, args));
}

std::int32_t parseIntOption(std::size_t& index, const Args& args) {
    const std::string option = args[index];
    const std::string value = requireOptionValue(index, args);
    const bool negative = !value.empty() && value[0] == '-';
    const std::string_view digits = std::string_view(value).substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    if (!allDigits(digits) || !parseDigits(digits, limit, magnitude)) {
        throw ToolError("invalid integer for " + option + ": " + value);
    }
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}

std::uint64_t parseUnsignedOption(std::size_t& index, const Args& args) {
    const std::string option = args[index];
    const std::string value = requireOptionValue(index, args);
    std::uint64_t result = 0;
    if (!allDigits(value) || !parseDigits(value, std::numeric_limits<std::uint64_t>::max(), result)) {
        throw ToolError("invalid integer for " + option + ": " + value);
    }
    return result;
}

}  // namespace ovl
