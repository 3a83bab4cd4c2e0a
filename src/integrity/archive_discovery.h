// Finding archive directories: each given root and each immediate subfolder of a root that
// holds a regular "manifest.toml", canonical, de-duplicated and sorted.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace ovl {

// The canonical absolute path of an existing directory; `label` names its role in messages
// ("archive root", "archive candidate", "target archive", "source replica", "replica archive").
// Throws ToolError label + " cannot be inspected: ", " is not a directory: " or
// " cannot be canonicalized: ".
std::filesystem::path canonicalDirectory(const std::filesystem::path& directory, std::string_view label);

// The archive directories at and directly under the roots, sorted by directoryKey, each once.
// An empty result is not an error. Throws ToolError.
std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots);

}  // namespace ovl
