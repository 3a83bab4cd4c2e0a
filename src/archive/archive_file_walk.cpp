#include "archive/archive_file_walk.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "archive/archive_path_order.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

bool isGone(int error) { return error == ENOENT || error == ENOTDIR; }

[[noreturn]] void failWalk(const char* operation, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
}

// Folders nested so deep that a path into them is longer than the system takes: whoever may write
// in the archive folder can make them, and no list line could name a file there. The folder at
// the archive's top that holds them is what the user moves out.
[[noreturn]] void failTooDeep(const std::filesystem::path& archiveDir, const std::filesystem::path& relative) {
    throw ToolError("cannot list the folder " + core::pathToUtf8(archiveDir / *relative.begin()) +
                    ": folders nested in it make paths longer than the system allows; move it out of the archive "
                    "folder");
}

// One entry the walk found: its path, its archive-relative path, whether it is a regular file,
// its owner, its number of links, its identity, the outermost folder on the way that the owner test
// refused and its change time.
struct FoundEntry {
    const std::filesystem::path& path;
    const std::filesystem::path& relative;
    bool regular;
    unsigned owner;
    std::uint64_t links;
    std::uint64_t device;
    std::uint64_t node;
    const std::filesystem::path& foreignFolder;
    platform::ChangeTime changed;
};
using EntryVisit = std::function<void(const FoundEntry&)>;

// The walk itself: every regular file and, with `others`, every other entry that is no folder.
void walkEntries(const std::filesystem::path& archiveDir, bool others,
                 const std::function<bool(unsigned)>& folderOwnerCounts, const EntryVisit& visit) {
    struct Folder {
        std::filesystem::path relative;       // empty for the archive itself
        std::filesystem::path foreignFolder;  // the outermost refused folder on the way to it
    };
    std::vector<Folder> pending{Folder{}};
    std::vector<std::string> names;
    while (!pending.empty()) {
        Folder at = std::move(pending.back());
        pending.pop_back();
        const std::filesystem::path& relativeFolder = at.relative;
        const std::filesystem::path folder = relativeFolder.empty() ? archiveDir : archiveDir / relativeFolder;
        int error = platform::listFolder(folder, names);
        if (error != 0) {
            if (error == ENAMETOOLONG && !relativeFolder.empty()) failTooDeep(archiveDir, relativeFolder);
            if (relativeFolder.empty())
                failWalk("recursive_directory_iterator::recursive_directory_iterator", folder, error);
            if (isGone(error)) continue;  // removed meanwhile
            failWalk("recursive_directory_iterator::operator++", archiveDir, error);
        }
        for (const std::string& name : names) {
            const std::filesystem::path relative = relativeFolder / name;
            const std::filesystem::path entry = archiveDir / relative;
            platform::FileStatus status;
            // A link is never followed: inside the archive's boundary it is refused here; outside
            // one it is no file of the archive.
            error = platform::fileStatusRefusingLinks(entry, status);
            if (error != 0) {
                if (isGone(error)) continue;
                if (error == ENAMETOOLONG) failTooDeep(archiveDir, relative);
                failWalk("directory_entry::status", entry, error);
            }
            switch (status.kind) {
                case platform::FileStatus::Kind::folder: {
                    const bool refused =
                        at.foreignFolder.empty() && folderOwnerCounts && !folderOwnerCounts(status.owner);
                    pending.push_back({relative, refused ? relative : at.foreignFolder});
                    break;
                }
                case platform::FileStatus::Kind::regular:
                    if (!core::isAtomicTemporaryName(name))
                        visit({entry, relative, true, status.owner, status.links, status.device, status.node,
                               at.foreignFolder, status.changed});
                    break;
                case platform::FileStatus::Kind::missing:
                case platform::FileStatus::Kind::link:
                    break;
                default:
                    if (others && !core::isAtomicTemporaryName(name))
                        visit({entry, relative, false, status.owner, status.links, status.device, status.node,
                               at.foreignFolder, status.changed});
                    break;
            }
        }
    }
}

std::vector<ArchiveFile> listEntries(const std::filesystem::path& archiveDir, bool others,
                                     std::initializer_list<std::string_view> excludedRootNames,
                                     const std::function<bool(unsigned)>& folderOwnerCounts) {
    std::vector<std::string> names;
    std::vector<ArchiveFile> found;
    walkEntries(archiveDir, others, folderOwnerCounts, [&](const FoundEntry& entry) {
        std::string text = entry.relative.generic_string();
        if (text.find_first_of("\r\n") != std::string::npos) {
            throw ToolError("cannot list a file whose name holds a line break: " + text);
        }
        if (std::find(excludedRootNames.begin(), excludedRootNames.end(), text) != excludedRootNames.end()) return;
        names.push_back(text);
        found.push_back({entry.path, std::move(text), entry.regular, entry.owner, entry.links, entry.device, entry.node,
                         entry.foreignFolder.generic_string(), entry.changed});
    });

    std::vector<ArchiveFile> ordered;
    ordered.reserve(found.size());
    for (std::size_t index : pathOrderPermutation(names)) ordered.push_back(std::move(found[index]));
    return ordered;
}

}  // namespace

void walkArchiveFiles(const std::filesystem::path& archiveDir,
                      const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& visit) {
    walkEntries(archiveDir, false, {}, [&](const FoundEntry& entry) { visit(entry.path, entry.relative); });
}

std::vector<ArchiveFile> listArchiveFiles(const std::filesystem::path& archiveDir,
                                          std::initializer_list<std::string_view> excludedRootNames,
                                          const std::function<bool(unsigned owner)>& folderOwnerCounts) {
    return listEntries(archiveDir, false, excludedRootNames, folderOwnerCounts);
}

std::vector<ArchiveFile> listArchiveMembers(const std::filesystem::path& archiveDir,
                                            std::initializer_list<std::string_view> excludedRootNames,
                                            const std::function<bool(unsigned)>& folderOwnerCounts) {
    return listEntries(archiveDir, true, excludedRootNames, folderOwnerCounts);
}

bool staysInside(const std::filesystem::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    for (const auto& part : relative) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace ovl::archive
