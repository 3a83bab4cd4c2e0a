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
std::filesystem::path requirePathOptionValue(std::size_t& index, const Args& args);
// The value of an option that names a folder, in the one form (core::folderPathFromUtf8).
std::filesystem::path requireFolderOptionValue(std::size_t& index, const Args& args);
std::int32_t parseIntOption(std::size_t& index, const Args& args);
std::uint64_t parseUnsignedOption(std::size_t& index, const Args& args);

}  // namespace ovl::commands
