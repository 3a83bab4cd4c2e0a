#include "integrity/archive_discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "archive/archive_path_rules.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "platform/path_resolution.h"

namespace ovl::integrity {
namespace {

std::string systemText(int error) { return platform::formatSystemError(error); }

// Made by mkfs or fsck at the top of a filesystem (ext's may be read by root alone): never an
// archive, and a folder an unprivileged search must not stumble over on every archive drive.
constexpr std::string_view kLostAndFound = "lost+found";

class Discovery {
public:
    // Without a failure list every failure throws; with one it is recorded there instead.
    Discovery(std::vector<DiscoveryFailure>* failures, std::filesystem::path mountInfo)
        : failures_(failures), mountInfo_(std::move(mountInfo)) {}

    // `named`: the candidate as reached from the root as the user gave it.
    void examineCandidate(const std::filesystem::path& candidate, const std::filesystem::path& named) {
        // The candidate may be an archive folder: what stands in it is looked at from the folder.
        const platform::FolderBoundary boundary(candidate);
        platform::FileStatus status;
        const int error = platform::fileStatusFollowingLinks(candidate / "manifest.toml", status);
        // A FIFO or socket under the manifest's name makes an archive as a file there would: the
        // command that reads it then refuses it by name, and a set run counts that archive failed
        // instead of passing over it. Only a folder of that name is no manifest.
        if (error == 0 && status.kind != platform::FileStatus::Kind::missing &&
            status.kind != platform::FileStatus::Kind::folder) {
            const std::filesystem::path canonical = canonicalDirectory(candidate, "archive candidate");
            // One folder is one archive however it is reached: through a link, or in two places a
            // bind mount shows it, which a set run would otherwise take for two copies of it.
            platform::FileStatus folder;
            const int folderError = platform::fileStatusFollowingLinks(candidate, folder);
            if (folderError != 0) {
                throw ToolError("cannot inspect archive candidate " + core::pathToUtf8(candidate) + ": " +
                                platform::formatSystemError(folderError));
            }
            if (identities_.insert({folder.device, folder.node}).second) found_.push_back({canonical, named});
            return;
        }
        if (error != 0 && !platform::isNotFoundError(error)) {
            throw ToolError("cannot inspect archive candidate " + core::pathToUtf8(candidate) + ": " +
                            platform::formatSystemError(error));
        }
    }

    void examineRoot(const std::filesystem::path& given) {
        std::filesystem::path root;
        if (!attempt(given, [&] { root = canonicalDirectory(given, "archive root"); })) return;
        const std::string rootText = core::pathToUtf8(root);
        attempt(root, [&] { examineCandidate(root, given); });
        std::vector<std::string> names;
        const int error = platform::listFolder(root, names);
        if (error != 0 && names.empty()) {
            // A root the user may not list holds no archives we could reach anyway.
            if (platform::isAccessDeniedError(error)) return;
            attempt(root,
                    [&] { throw ToolError("cannot enumerate archive root " + rootText + ": " + systemText(error)); });
            return;
        }
        for (const std::string& name : names) {
            const std::filesystem::path child = root / name;
            if (name == kLostAndFound && isFilesystemTop(root)) continue;
            // A link below a root is followed to its archive.
            platform::FileStatus status;
            const int statusError = platform::fileStatusFollowingLinks(child, status);
            if (statusError == 0 && status.kind == platform::FileStatus::Kind::folder) {
                attempt(child, [&] { examineCandidate(child, core::tidyPath(given / name)); });
            } else if (statusError != 0) {
                attempt(child, [&] {
                    throw ToolError("cannot inspect child of archive root " + rootText + ": " +
                                    systemText(statusError));
                });
            }
        }
        if (error != 0) {
            attempt(root,
                    [&] { throw ToolError("error enumerating archive root " + rootText + ": " + systemText(error)); });
        }
    }

    std::vector<DiscoveredArchive> sortedNamed() {
        std::sort(found_.begin(), found_.end(), [](const DiscoveredArchive& a, const DiscoveredArchive& b) {
            return archive::directoryKey(a.directory) < archive::directoryKey(b.directory);
        });
        return std::move(found_);
    }

    std::vector<std::filesystem::path> sorted() {
        std::vector<std::filesystem::path> directories;
        for (DiscoveredArchive& found : sortedNamed()) directories.push_back(std::move(found.directory));
        return directories;
    }

private:
    // The mount table is read once, and only when a root holds a lost+found.
    bool isFilesystemTop(const std::filesystem::path& root) {
        if (!mounts_) mounts_ = platform::readMountInfo(mountInfo_);
        return platform::mountsFilesystemTop(*mounts_, root);
    }

    // Runs one step; false when it failed and the failure was recorded.
    template <typename Step>
    bool attempt(const std::filesystem::path& path, Step step) {
        if (failures_ == nullptr) {
            step();
            return true;
        }
        try {
            step();
            return true;
        } catch (const ToolError& e) {
            failures_->push_back({path, e.what()});
            return false;
        }
    }

    std::vector<DiscoveryFailure>* failures_;
    std::filesystem::path mountInfo_;
    std::optional<std::vector<platform::MountEntry>> mounts_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities_;  // device and node
    std::vector<DiscoveredArchive> found_;
};

}  // namespace

std::filesystem::path canonicalDirectory(const std::filesystem::path& directory, std::string_view label) {
    const std::string text = core::pathToUtf8(directory);
    platform::FileStatus status;
    int error = platform::fileStatusFollowingLinks(directory, status);
    if (error != 0 || status.kind == platform::FileStatus::Kind::missing) {
        if (error == 0) error = ENOENT;
        throw ToolError(std::string(label) + " cannot be inspected: " + text + ": " + systemText(error));
    }
    if (status.kind != platform::FileStatus::Kind::folder) {
        throw ToolError(std::string(label) + " is not a directory: " + text);
    }
    std::error_code resolveError;
    const std::filesystem::path canonical = platform::canonicalPath(directory, resolveError);
    if (resolveError) {
        throw ToolError(std::string(label) + " cannot be canonicalized: " + text + ": " +
                        systemText(resolveError.value()));
    }
    return canonical;
}

std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots,
                                                    const std::filesystem::path& mountInfo) {
    Discovery discovery(nullptr, mountInfo);
    for (const std::filesystem::path& root : roots) discovery.examineRoot(root);
    return discovery.sorted();
}

std::vector<DiscoveredArchive> discoverNamedArchives(const std::vector<std::filesystem::path>& roots,
                                                     const std::filesystem::path& mountInfo) {
    Discovery discovery(nullptr, mountInfo);
    for (const std::filesystem::path& root : roots) discovery.examineRoot(root);
    return discovery.sortedNamed();
}

std::vector<std::filesystem::path> discoverArchives(const std::vector<std::filesystem::path>& roots,
                                                    std::vector<DiscoveryFailure>& failures,
                                                    const std::filesystem::path& mountInfo) {
    Discovery discovery(&failures, mountInfo);
    for (const std::filesystem::path& root : roots) discovery.examineRoot(root);
    return discovery.sorted();
}

}  // namespace ovl::integrity
