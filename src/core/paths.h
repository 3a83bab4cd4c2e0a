// Paths as text: native form for messages, '/'-separated form for archive files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ovl::core {

// The path's native text, unchanged (paths are bytes here; JSON and TOML writers make any
// invalid UTF-8 valid).
std::string pathToUtf8(const std::filesystem::path& path);
// The path's text with every backslash turned into '/'; nothing else changes.
std::string portablePathText(const std::filesystem::path& path);
// The text taken as a path unchanged.
std::filesystem::path pathFromUtf8(std::string_view text);

// A folder as the user typed it ("dir", "dir/", "dir//", "./dir/."), in the one form every command
// works and prints under: tidied as tidyPath does, relative when typed so. A relative folder stays
// relative: the kernel resolves it from the working folder at each use, with no window for a rename
// above it and no need to search the working folder's ancestors. Empty stays empty.
std::filesystem::path folderPathFromUtf8(std::string_view text);
// The path without "." components and repeated or trailing separators, ".." kept: what a set of
// folders is keyed on, so that "a/b/" and "a/b" are one entry.
std::filesystem::path tidyPath(const std::filesystem::path& path);

// True when the path's status can be read and the path exists; never throws. Inside an archive
// folder's boundary nothing is followed: a symbolic link there, at the end of the path or on the
// way, counts as existing, so that the access that follows refuses it rather than taking it for
// a missing file.
bool pathExists(const std::filesystem::path& path);
// The same; a failed status query returns false with `error` set, a missing path returns false
// with `error` cleared.
bool pathExists(const std::filesystem::path& path, std::error_code& error);

// The path made absolute against the working folder and tidied, or the path as given when the
// working folder cannot be read: the one spelling under which journals, manifests and histories
// name a file or folder, for a later run from anywhere. A ".." goes where it steps out of the
// working folder's own path (the kernel's, with no link in it) or at the root; after a name the user
// typed, which may be a link, it stays for the kernel to resolve.
std::filesystem::path absolutePathOrGiven(const std::filesystem::path& path);

// The path made absolute against the working folder, for a child that starts elsewhere;
// ToolError "cannot name <path> from the working folder (<reason>)" when the working folder
// cannot be read (it was removed, say).
std::filesystem::path absolutePathForChild(const std::filesystem::path& path);

// The folder holding the running program; empty when it cannot be determined.
std::filesystem::path executableDirectory();
// The per-user application-data folder of the program: <config home>/Ostrandvale; empty when
// the user has no home.
std::filesystem::path roamingAppDataDirectory();

}  // namespace ovl::core
