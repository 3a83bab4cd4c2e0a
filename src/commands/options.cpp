/*
 * Turns single command-line words into strings, paths and integers, throwing ToolError for a word
 * that cannot serve. The option parsers share the caller's index: it must stand on the option word
 * at entry, and requireOptionValue moves it to the value, from where the caller goes on.
 */
#include "commands/options.h"

#include <limits>

#include "base/tool_error.h"
#include "core/paths.h"
#include "core/toml_number.h"

namespace ovl::commands {

namespace {

// An empty folder is never taken for the working folder: the user names it.
constexpr const char* kDotHint = " (\".\" is the working folder)";

}  // namespace

bool argEquals(std::string_view argument, std::string_view literal) { return argument == literal; }

std::string requireOptionValue(std::size_t& index, const Args& args) {
    // The bound is tested before the index moves, so a failure leaves it on the option word. With
    // four arguments and index 3, 4 >= 4 throws.
    if (index + 1 >= args.size()) throw ToolError("missing value for " + args[index]);
    ++index;
    return args[index];
}

std::filesystem::path requirePathOptionValue(std::size_t& index, const Args& args) {
    const std::string value = requireOptionValue(index, args);
    // The index has already advanced, so the option word to name is one behind it.
    if (value.empty()) throw ToolError("the value of " + args[index - 1] + " is empty; it must name a path");
    return std::filesystem::path(value);
}

std::filesystem::path requireFolderOptionValue(std::size_t& index, const Args& args) {
    const std::string value = requireOptionValue(index, args);
    if (value.empty())
        throw ToolError("the value of " + args[index - 1] + " is empty; it must name a folder" + kDotHint);
    return core::folderPathFromUtf8(value);
}

std::filesystem::path folderArgument(std::string_view text) {
    if (text.empty()) throw ToolError(std::string("a folder argument is empty; it must name a folder") + kDotHint);
    return core::folderPathFromUtf8(text);
}

std::filesystem::path fileArgument(std::string_view text) {
    if (text.empty()) throw ToolError("a file argument is empty; it must name a file");
    return core::pathFromUtf8(text);
}

std::int32_t parseIntOption(std::size_t& index, const Args& args) {
    // Copied first: after requireOptionValue, args[index] is the value and no longer the option.
    const std::string option = args[index];
    const std::string value = requireOptionValue(index, args);
    const auto number = core::toml::parseSignedDecimal(value);
    // The range is tested before the narrowing cast: 2147483648, one past the 32-bit maximum, is
    // refused and not wrapped.
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        throw ToolError("invalid integer for " + option + ": " + value);
    }
    return static_cast<std::int32_t>(*number);
}

std::uint64_t parseUnsignedOption(std::size_t& index, const Args& args) {
    const std::string option = args[index];
    const std::string value = requireOptionValue(index, args);
    const auto number = core::toml::parseDecimal(value);
    if (!number) throw ToolError("invalid integer for " + option + ": " + value);
    return *number;
}

}  // namespace ovl::commands
