// The folders the program keeps its own files in.
#pragma once

#include <filesystem>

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

}  // namespace ovl::platform
