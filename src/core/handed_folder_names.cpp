#include "core/handed_folder_names.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/paths.h"
#include "core/text.h"
#include "core/toml_number.h"
#include "platform/environment_variable.h"
#include "platform/process_spawn.h"

namespace ovl::core {
namespace {

// One variable for every folder: "N:<hex of the name>" entries joined by ';'. Hex keeps any byte
// a path may hold, ';' and ':' included.
constexpr std::string_view kVariable = "OSTRANDVALE_HANDED_FOLDERS";

// This process's folders: the path it reaches each by, and the name to show.
std::vector<std::pair<std::string, std::string>>& handedFolders() {
    static std::vector<std::pair<std::string, std::string>> folders;
    return folders;
}

bool decodeName(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.assign(hex.size() / 2, '\0');
    return toml::decodeHex(hex, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
}

}  // namespace

void addHandedFolderName(std::vector<std::string>& environment, int descriptor, std::string_view name) {
    const std::string entry = std::to_string(descriptor) + ":" + hexEncode(name);
    const std::string prefix = std::string(kVariable) + "=";
    for (std::string& variable : environment) {
        if (variable.compare(0, prefix.size(), prefix) == 0) {
            variable += ";" + entry;
            return;
        }
    }
    environment.push_back(prefix + entry);
}

void adoptHandedFolderNames() {
    const std::optional<std::string> value = platform::takeEnvironmentVariable(std::string(kVariable).c_str());
    if (!value) return;
    std::string_view rest = *value;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t colon = entry.find(':');
        int descriptor = -1;
        std::string name;
        if (colon == std::string_view::npos ||
            std::from_chars(entry.data(), entry.data() + colon, descriptor).ptr != entry.data() + colon ||
            descriptor < 0 || !decodeName(entry.substr(colon + 1), name)) {
            continue;  // not from this program: nothing to show instead
        }
        handedFolders().emplace_back(pathToUtf8(platform::childPathOfDescriptor(descriptor)), std::move(name));
    }
}

std::string showHandedFolderNames(std::string_view text) {
    std::string shown(text);
    for (const auto& [path, name] : handedFolders()) {
        for (std::size_t at = shown.find(path); at != std::string::npos; at = shown.find(path, at)) {
            const std::size_t end = at + path.size();
            // /proc/self/fd/6 stands whole, not as the start of /proc/self/fd/60.
            if (end < shown.size() && shown[end] >= '0' && shown[end] <= '9') {
                at = end;
                continue;
            }
            shown.replace(at, path.size(), name);
            at += name.size();
        }
    }
    return shown;
}

}  // namespace ovl::core
