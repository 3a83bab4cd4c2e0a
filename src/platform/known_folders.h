// The folders the program keeps its own files in.
#pragma once

#include <filesystem>
#include <string_view>

namespace ovl::platform {

// Per-user configuration: ${XDG_CONFIG_HOME:-$HOME/.config}; empty when neither is set.
std::filesystem::path userConfigDirectory();
// Per-user data: ${XDG_DATA_HOME:-$HOME/.local/share}; empty when neither is set.
std::filesystem::path userDataDirectory();
// Machine-wide program data: /var/lib.
std::filesystem::path programDataDirectory();
// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temporaryDirectory();

// The per-user folder for the program's runtime files (control markers, the process lock):
// $XDG_RUNTIME_DIR when set, else /tmp/ostrandvale-<uid>/, created with mode 0700. Throws
// ToolError when that folder is owned by another user or is not a folder.
std::filesystem::path runtimeDirectory();

// Creates the folder with mode 0700 when missing and returns it. Throws ToolError when it is not
// a folder (a link included), belongs to another user or is open to others; `label` names it
// in messages ("runtime folder").
std::filesystem::path ensurePrivateFolder(const std::filesystem::path& dir, std::string_view label);

}  // namespace ovl::platform
