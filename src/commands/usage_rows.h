// The lines a command contributes to the usage text, laid out as they print: its synopses and,
// for a command with a section of its own, its options with their help.
#pragma once

#include <vector>

namespace ovl::commands {

// "  ostrandvale-cli " + text, then each continuation line indented by `indent` spaces.
struct UsageSynopsis {
    const char* text;
    int indent = 0;
    std::vector<const char*> continuation{};
};

// The option text padded to 25 columns and its help, which wraps onto lines indented 27 spaces;
// an option on its own line keeps all its help on those lines.
struct UsageOption {
    const char* text;
    std::vector<const char*> help;
    bool ownLine = false;
};

// A titled block of options ("ARCHIVE OPTIONS:").
struct UsageSection {
    const char* title = nullptr;
    std::vector<UsageOption> options{};
};

}  // namespace ovl::commands
