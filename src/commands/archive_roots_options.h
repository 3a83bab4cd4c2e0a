// The options of the commands that walk every archive under some folders (repair-set,
// scheduled-health): repeated --root folders, one --history file and the command's switches.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "commands/options.h"

namespace ovl {

struct ArchiveRootsOptions {
    std::vector<std::filesystem::path> roots;
    std::filesystem::path history;  // empty: not given
    std::vector<bool> switches;     // one per allowed switch, in the order they were allowed

    bool has(std::size_t switchIndex) const { return switches.at(switchIndex); }
};

// Reads the arguments after the command word; a later --history overrides an earlier one, and
// any other argument fails with "unknown argument: " and the argument.
ArchiveRootsOptions parseArchiveRootsOptions(const Args& args, std::initializer_list<std::string_view> allowedSwitches);

}  // namespace ovl
