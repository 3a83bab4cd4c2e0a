// A command's option words in one table: each word and the member of the command's options it
// sets, or the function that reads a value the command converts itself. One loop reads every
// command's arguments from its table, so the words, the value forms and the refusals of a bad,
// missing or unknown option are the same in every command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/tool_error.h"
#include "commands/options.h"

namespace ovl::commands {

// Reads the value of an option whose word is at `index` (and advances `index` past what it takes).
template <typename Options>
using OptionReader = void (*)(std::size_t& index, const Args& args, Options& options);

// A path member whose option names a folder (an archive, a root, an output folder): its value
// is kept in the one form every command uses for a folder, however it was typed.
template <typename Member>
struct FolderValue {
    Member member;
};
template <typename Member>
FolderValue(Member) -> FolderValue<Member>;

// What a word sets. A bool is a switch set to true; a text, path or integer takes the next
// argument (a vector gathers every repetition, a later one overrides an earlier one otherwise).
template <typename Options>
using OptionTarget =
    std::variant<bool Options::*, std::string Options::*, std::optional<std::string> Options::*,
                 std::vector<std::string> Options::*, std::filesystem::path Options::*,
                 std::optional<std::filesystem::path> Options::*, std::vector<std::filesystem::path> Options::*,
                 FolderValue<std::filesystem::path Options::*>,
                 FolderValue<std::optional<std::filesystem::path> Options::*>,
                 FolderValue<std::vector<std::filesystem::path> Options::*>, std::int32_t Options::*,
                 std::optional<std::int32_t> Options::*, OptionReader<Options>>;

template <typename Options>
struct CommandOption {
    std::string_view word;
    OptionTarget<Options> target;
};

// The option of a word, or null.
template <typename Options>
const CommandOption<Options>* findOption(std::span<const CommandOption<std::type_identity_t<Options>>> table,
                                         std::string_view word) {
    for (const CommandOption<Options>& option : table) {
        if (argEquals(word, option.word)) return &option;
    }
    return nullptr;
}

// The words of a table, in its order: what the command's record lists as the options it accepts.
template <typename Options, std::size_t N>
std::vector<std::string_view> optionWords(const CommandOption<Options> (&table)[N]) {
    std::vector<std::string_view> words;
    words.reserve(N);
    for (const CommandOption<Options>& option : table) words.push_back(option.word);
    return words;
}

// Reads the value of the option whose word is at `index` into `options`.
template <typename Options>
void readOption(const CommandOption<Options>& option, std::size_t& index, const Args& args, Options& options) {
    std::visit(
        [&](auto target) {
            using T = decltype(target);
            if constexpr (std::is_same_v<T, OptionReader<Options>>) {
                target(index, args, options);
            } else if constexpr (std::is_same_v<T, bool Options::*>) {
                options.*target = true;
            } else if constexpr (std::is_same_v<T, std::string Options::*> ||
                                 std::is_same_v<T, std::optional<std::string> Options::*>) {
                options.*target = requireOptionValue(index, args);
            } else if constexpr (std::is_same_v<T, std::vector<std::string> Options::*>) {
                (options.*target).push_back(requireOptionValue(index, args));
            } else if constexpr (std::is_same_v<T, std::filesystem::path Options::*> ||
                                 std::is_same_v<T, std::optional<std::filesystem::path> Options::*>) {
                options.*target = requirePathOptionValue(index, args);
            } else if constexpr (std::is_same_v<T, std::vector<std::filesystem::path> Options::*>) {
                (options.*target).push_back(requirePathOptionValue(index, args));
            } else if constexpr (std::is_same_v<T, FolderValue<std::filesystem::path Options::*>> ||
                                 std::is_same_v<T, FolderValue<std::optional<std::filesystem::path> Options::*>>) {
                options.*(target.member) = requireFolderOptionValue(index, args);
            } else if constexpr (std::is_same_v<T, FolderValue<std::vector<std::filesystem::path> Options::*>>) {
                (options.*(target.member)).push_back(requireFolderOptionValue(index, args));
            } else {
                options.*target = parseIntOption(index, args);
            }
        },
        option.target);
}

// Reads every argument from `first` on; a word the table does not have fails with
// "unknown argument: " and the word.
template <typename Options>
void parseCommandOptions(const Args& args, std::size_t first,
                         std::span<const CommandOption<std::type_identity_t<Options>>> table, Options& options) {
    for (std::size_t i = first; i < args.size(); ++i) {
        const CommandOption<Options>* option = findOption<Options>(table, args[i]);
        if (option == nullptr) throw ToolError("unknown argument: " + args[i]);
        readOption(*option, i, args, options);
    }
}

// The options of a command that takes only its positional arguments.
struct NoOptions {};

// Reads the arguments from `first` on against an empty table: any argument there is refused as
// the loop above refuses a word no table has.
inline void parseNoOptions(const Args& args, std::size_t first) {
    NoOptions none;
    parseCommandOptions<NoOptions>(args, first, {}, none);
}

// A word written as an option ("--" and more) is never taken for a folder or a file.
inline bool isOptionWord(std::string_view word) { return word.starts_with("--"); }

// Checks that the `count` positional arguments after the command word (its archive folder, an
// output) are there. An option word in their place is none of them: one of the command's own
// words means they are missing, so `missing` is thrown with a hint that the options follow them;
// any other word is unknown, as the loop above refuses it.
template <typename Options>
void requirePositionals(const Args& args, std::size_t count,
                        std::span<const CommandOption<std::type_identity_t<Options>>> table,
                        const std::string& missing) {
    for (std::size_t i = 2; i < 2 + count; ++i) {
        if (i >= args.size()) throw ToolError(missing);
        if (!isOptionWord(args[i])) continue;
        if (findOption<Options>(table, args[i]) == nullptr) throw ToolError("unknown argument: " + args[i]);
        throw ToolError(missing + "; options such as " + args[i] + " go after " + (count == 1 ? "it" : "them"));
    }
}

// A command line of `count` positional arguments followed by the options of `table`.
template <typename Options>
void parsePositionalsAndOptions(const Args& args, std::size_t count,
                                std::span<const CommandOption<std::type_identity_t<Options>>> table,
                                const std::string& missing, Options& options) {
    requirePositionals<Options>(args, count, table, missing);
    parseCommandOptions<Options>(args, 2 + count, table, options);
}

// A command line of `count` positional arguments and nothing else.
inline void parsePositionals(const Args& args, std::size_t count, const std::string& missing) {
    NoOptions none;
    parsePositionalsAndOptions<NoOptions>(args, count, {}, missing, none);
}

// A command line of exactly one archive folder: a second folder is refused as `missing` (the
// command takes one), an option word as unknown.
inline void requireOneArchiveFolder(const Args& args, const std::string& missing) {
    requirePositionals<NoOptions>(args, 1, {}, missing);
    if (args.size() > 3 && !isOptionWord(args[3])) throw ToolError(missing);
    parseNoOptions(args, 3);
}

}  // namespace ovl::commands
