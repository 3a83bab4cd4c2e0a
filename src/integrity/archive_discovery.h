// Finding archive directories: each given root and each immediate subfolder of a root that
// holds a "manifest.toml" that is no folder (a FIFO there makes an archive that then fails, as a
// damaged manifest would), canonical, de-duplicated and sorted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_info.h"

namespace ovl::integrity {

// The canonical absolute path of an existing directory; `label` names its role in messages
// ("archive root", "archive candidate", "target archive", "source replica", "replica archive").
// Throws ToolError label + " cannot be inspected: ", " is not a directory: " or
// " cannot be canonicalized: ".
std::filesystem::path canonicalDirectory(const std::filesystem::path& directory, std::string_view label);

// The archive directories at and directly under the roots, sorted by directoryKey, each folder
// once: one reached by two paths (a link, a bind mount) under the path that reached it first.
// The "lost+found" a filesystem keeps at its top is no candidate when a root is where that
// filesystem is mounted (decided from the mount table `mountInfo`). An empty result is not an
// error. Throws ToolError.
std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots,
                                                    const std::filesystem::path& mountInfo = platform::kOwnMountInfo);

// An archive found, with the name it was reached by: the root as given, or the root as given and
// the name of the folder below it. A message about that archive names it so.
struct DiscoveredArchive {
    std::filesystem::path directory;  // canonical
    std::filesystem::path named;
};

// The same search, each archive with its name.
std::vector<DiscoveredArchive> discoverNamedArchives(const std::vector<std::filesystem::path>& roots,
                                                     const std::filesystem::path& mountInfo = platform::kOwnMountInfo);

// A root that could not be searched, or a folder under one that could not be examined, with the
// message the search would otherwise have thrown.
struct DiscoveryFailure {
    std::filesystem::path path;  // the root as given, or the folder examined
    std::string message;
};

// The same search for an unattended pass, where one missing share or unreadable folder must not
// hide every other archive: each such failure is added to `failures` (in the order met) and the
// search goes on with the next folder or root.
std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots,
                                                    std::vector<DiscoveryFailure>& failures,
                                                    const std::filesystem::path& mountInfo = platform::kOwnMountInfo);

}  // namespace ovl::integrity
