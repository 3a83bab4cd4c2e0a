/*
 * Sorts the words after the command into root folders, a history file and switch flags, stopping
 * with ToolError at the first word that fits none.
 */
#include "commands/archive_roots_options.h"

#include <string>

#include "base/tool_error.h"

namespace ovl {

ArchiveRootsOptions parseArchiveRootsOptions(const Args& args, std::initializer_list<std::string_view> allowedSwitches) {
    ArchiveRootsOptions options;
    options.switches.assign(allowedSwitches.size(), false);
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (argEquals(word, "--root")) {
            options.roots.push_back(requirePathOptionValue(i, args));
            continue;
        }
        if (argEquals(word, "--history")) {
            options.history = requirePathOptionValue(i, args);
            continue;
        }
        // Position of the matching switch, or the list's size when none matches: of two switches
        // the second gives 1, an unknown word 2. Callers pass the same position to has().
        std::size_t index = 0;
        for (const std::string_view name : allowedSwitches) {
            if (argEquals(word, name)) break;
            ++index;
        }
        if (index == allowedSwitches.size()) throw ToolError("unknown argument: " + word);
        options.switches[index] = true;
    }
    return options;
}

}  // namespace ovl
