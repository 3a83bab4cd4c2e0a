// The argument vector every command handler receives, and the option-value parsers of their
// option loops. Index 0 is the program path, index 1 the command word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::commands {

using Args = std::vector<std::string>;

// Exact, case-sensitive comparison of one argument with a literal.
bool argEquals(std::string_view argument, std::string_view literal);

// Each takes the index of the option word and advances it to the value on success.
// "missing value for " + option; "invalid integer for " + option + ": " + value.
std::string requireOptionValue(std::size_t& index, const Args& args);
// A path names something: an empty one would mean the working folder or nothing at all, so it is
// refused: "the value of " + option + " is empty; it must name a path".
std::filesystem::path requirePathOptionValue(std::size_t& index, const Args& args);
// The value of an option that names a folder, in the one form (core::folderPathFromUtf8); an
// empty one is refused: "the value of " + option + " is empty; it must name a folder (\".\" is
// the working folder)".
std::filesystem::path requireFolderOptionValue(std::size_t& index, const Args& args);
// A folder given as a positional argument, in the one form. ToolError "a folder argument is
// empty; it must name a folder (\".\" is the working folder)" for "".
std::filesystem::path folderArgument(std::string_view text);
// A file given as a positional argument (an output image), as typed. ToolError "a file argument is
// empty; it must name a file" for "".
std::filesystem::path fileArgument(std::string_view text);
std::int32_t parseIntOption(std::size_t& index, const Args& args);
std::uint64_t parseUnsignedOption(std::size_t& index, const Args& args);

}  // namespace ovl::commands
