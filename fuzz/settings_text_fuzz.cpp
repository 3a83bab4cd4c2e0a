// Feeds arbitrary bytes to the reader of the settings file, and checks that what it read saves
// and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/user_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ovl::update::UserSettings settings;
    ovl::update::parseSettingsText(text, settings);
    ovl::update::UserSettings back;
    ovl::update::parseSettingsText(ovl::update::settingsFileText(settings), back);
    if (back.checkForUpdates != settings.checkForUpdates || !back.problem.empty()) __builtin_trap();
    // A value that ends a line is read without its blanks, so it survives unless it holds a line break.
    if (settings.lastUpdateCheck.find_first_of("\n\r") == std::string_view::npos &&
        back.lastUpdateCheck != settings.lastUpdateCheck)
        __builtin_trap();
    return 0;
}
