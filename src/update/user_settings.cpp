#include "update/user_settings.h"

#include <cstdint>
#include <system_error>

#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/file_read.h"

namespace ovl::update {
namespace {

// The file holds two short lines; anything near this size is not a settings file, and a link
// to an endless device must not keep the reader going.
constexpr std::uint64_t kMaxSettingsBytes = 1u << 20;
constexpr std::size_t kReadPiece = 64 * 1024;

// The whole file, or false when it cannot be opened or read (a folder of that name opens but
// does not read) or is larger than any settings file.
bool readSettingsBytes(const std::filesystem::path& path, std::string& text, bool& tooLarge) {
    platform::FileHandle file;
    if (platform::openForReading(path, file) != 0) return false;
    std::string piece(kReadPiece, '\0');
    for (;;) {
        std::size_t got = 0;
        if (platform::readAt(file.get(), text.size(), piece.data(), piece.size(), got) != 0) return false;
        if (got == 0) return true;
        text.append(piece.data(), got);
        if (text.size() > kMaxSettingsBytes) {
            tooLarge = true;
            return false;
        }
    }
}

}  // namespace

std::filesystem::path settingsPath() {
    const std::filesystem::path folder = core::roamingAppDataDirectory();
    if (folder.empty()) return "ostrandvale-settings.txt";
    return folder / "settings.txt";
}

void parseSettingsText(std::string_view text, UserSettings& settings) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = core::trimWhiteSpace(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            settings.problem = "Settings file has a line that is not `key = value`.";
            continue;
        }
        const std::string key = core::lowerAscii(core::trimWhiteSpace(line.substr(0, equals)));
        const std::string_view value = core::trimWhiteSpace(line.substr(equals + 1));
        if (key == "check-for-updates") {
            const std::string word = core::lowerAscii(value);
            settings.checkForUpdates = word == "true" || word == "yes" || word == "on" || word == "1";
        } else if (key == "last-update-check") {
            settings.lastUpdateCheck = std::string(value);
        } else if (key == "unprivileged-account") {
            settings.unprivilegedAccount = std::string(value);
        }
    }
}

std::string settingsFileText(const UserSettings& settings) {
    std::string text =
        "# Ostrandvale settings\n"
        "#\n"
        "# check-for-updates: when true, Ostrandvale may contact\n"
        "#   https://ostrandvale.invalid/ once a day to see whether a newer\n"
        "#   version exists. It never downloads or installs anything.\n"
        "#   Default false: with it off, the tool makes no network\n"
        "#   connection unless you run `check-updates` yourself.\n"
        "#\n"
        "# Delete this file to return to defaults.\n"
        "\n";
    text += "check-for-updates = ";
    text += settings.checkForUpdates ? "true" : "false";
    text += "\nlast-update-check = ";
    text += settings.lastUpdateCheck;
    text += '\n';
    if (!settings.unprivilegedAccount.empty()) text += "unprivileged-account = " + settings.unprivilegedAccount + "\n";
    return text;
}

UserSettings loadSettings() {
    UserSettings settings;
    const std::filesystem::path path = settingsPath();
    std::error_code error;
    if (!core::pathExists(path, error)) return settings;

    std::string text;
    bool tooLarge = false;
    if (!readSettingsBytes(path, text, tooLarge)) {
        settings.problem = (tooLarge ? "Settings file is too large: " : "Settings file could not be opened: ") +
                           core::pathToUtf8(path);
        return settings;
    }
    parseSettingsText(text, settings);
    return settings;
}

void saveSettings(const UserSettings& settings) {
    const std::filesystem::path path = settingsPath();
    // The fallback name has no folder; the atomic writer needs one to put its partial file in.
    const std::filesystem::path target = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    try {
        core::ensureDirectory(target.parent_path());
    } catch (const ToolError&) {
        // The write below reports it.
    }
    core::AtomicWriteProgress progress;
    try {
        core::writeStringAtomically(target, settingsFileText(settings), "settings", progress);
    } catch (const ToolError&) {
        // The partial file is the one that could not be written; once it was, only its rename
        // onto the settings file failed.
        if (!progress.written) throw ToolError("could not write settings to " + core::pathToUtf8(progress.temporary));
        throw ToolError("could not save settings to " + core::pathToUtf8(path));
    }
}

}  // namespace ovl::update
