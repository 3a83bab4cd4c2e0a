#include "core/inherited_ownership.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include "core/paths.h"
#include "platform/durable_file.h"
#include "platform/elevation.h"
#include "platform/file_ownership.h"
#include "platform/folder_boundary.h"

namespace ovl::core {
namespace {

std::mutex referenceGuard;
std::optional<ArchiveOwnershipScope::Reference> reference;

std::filesystem::path comparable(const std::filesystem::path& path) {
    // ".." kept after a name: "link/../a" is not the "a" beside the link.
    return absolutePathOrGiven(path);
}

// What the open scope gives a new file or folder in `folder`, when it lies inside that archive.
std::optional<ArchiveOwnershipScope::Reference> scopeFor(const std::filesystem::path& folder) {
    const std::lock_guard<std::mutex> lock(referenceGuard);
    if (!reference) return std::nullopt;
    const std::filesystem::path relative = comparable(folder).lexically_relative(reference->archiveDir);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return reference;
}

// The ownership a new file or folder in `folder` takes; the open `fd` keeps its own mode where
// the scope gives owner and group alone.
std::optional<platform::FileOwnership> newFileOwnership(const std::filesystem::path& folder, int fd) {
    std::optional<ArchiveOwnershipScope::Reference> scope = scopeFor(folder);
    if (!scope) return std::nullopt;
    if (!scope->withMode) {
        platform::FileOwnership own;
        if (platform::openFileOwnership(fd, own) != 0) return std::nullopt;
        scope->ownership.mode = own.mode;
    }
    return scope->ownership;
}

int inheritAsNew(const std::filesystem::path& folderPath, int fd) {
    const std::optional<platform::FileOwnership> archive = newFileOwnership(folderPath, fd);
    return archive ? platform::giveOwnership(fd, *archive) : 0;
}

// Whether the replaced file's owner may pass it on. Another account may put a file of its own at
// a name in a folder it may write, a lost chunk's among them; what is written there is no more
// that account's than the folder is: in an archive only root, this account and the archive's
// owner pass on theirs, elsewhere in a folder open to all (sticky) only those and the folder's.
bool mayPassOn(const platform::FileOwnership& replaced, const std::filesystem::path& folderPath) {
    if (replaced.owner == 0 || replaced.owner == platform::effectiveUserId()) return true;
    // Inside an archive, a file of any other account than its owner's was put there by that
    // account, whatever the folder lets it do: what replaces it is the archive's.
    if (const std::optional<ArchiveOwnershipScope::Reference> archive = scopeFor(folderPath)) {
        return archive->ownership.owner == replaced.owner;
    }
    constexpr unsigned kSticky = 01000u;
    platform::FileStatus folder;
    if (platform::fileStatusFollowingLinks(folderPath.empty() ? std::filesystem::path(".") : folderPath, folder) != 0) {
        return false;
    }
    return (folder.mode & kSticky) == 0 || folder.owner == replaced.owner;
}

int inherit(int lookup, const platform::FileOwnership& replaced, const std::filesystem::path& folderPath, int fd) {
    if (lookup == 0) {
        return mayPassOn(replaced, folderPath) ? platform::giveOwnership(fd, replaced) : inheritAsNew(folderPath, fd);
    }
    // A link or a folder under the name has nothing to pass on.
    return lookup == ENOENT ? inheritAsNew(folderPath, fd) : 0;
}

}  // namespace

ArchiveOwnershipScope::ArchiveOwnershipScope(const std::filesystem::path& archiveDir,
                                             const std::filesystem::path& referenceFile) {
    platform::FileOwnership ownership;
    const int error = platform::regularFileOwnership(archiveDir / referenceFile, ownership);
    platform::FileStatus folder;
    const bool folderKnown = platform::fileStatusFollowingLinks(archiveDir, folder) == 0 &&
                             folder.kind == platform::FileStatus::Kind::folder;
    std::optional<Reference> opened;
    if (error == 0) {
        // Only root, this account and the folder's owner may be what the archive's files become:
        // another account's reference (one it put back after the archive lost its own) would
        // hand that account every file written here.
        if (ownership.owner == 0 || ownership.owner == platform::effectiveUserId() ||
            (folderKnown && ownership.owner == folder.owner)) {
            opened = Reference{comparable(archiveDir), ownership, true};
        } else if (folderKnown) {
            opened = Reference{comparable(archiveDir), {folder.owner, folder.group, 0}, false};
        }
    }
    const std::lock_guard<std::mutex> lock(referenceGuard);
    outer_ = reference;
    reference = opened;
}

ArchiveOwnershipScope::~ArchiveOwnershipScope() {
    const std::lock_guard<std::mutex> lock(referenceGuard);
    reference = outer_;
}

int inheritOwnershipIn(int folder, const std::filesystem::path& folderPath, const std::filesystem::path& name, int fd) {
    platform::FileOwnership replaced;
    return inherit(platform::regularFileOwnershipIn(folder, name, replaced), replaced, folderPath, fd);
}

int inheritOwnership(const std::filesystem::path& target, int fd) {
    platform::FileOwnership replaced;
    return inherit(platform::regularFileOwnership(target, replaced), replaced, target.parent_path(), fd);
}

int inheritNewFileOwnership(const std::filesystem::path& path, int fd) { return inheritAsNew(path.parent_path(), fd); }

int inheritNewFolderOwnership(const std::filesystem::path& path) {
    const std::optional<ArchiveOwnershipScope::Reference> archive = scopeFor(path.parent_path());
    if (!archive) return 0;
    platform::FileHandle folder;
    if (const int error = platform::openFolder(path, folder); error != 0) return error;
    platform::FileOwnership ownership = archive->ownership;
    if (archive->withMode) {
        ownership.mode |= (ownership.mode & 0444u) >> 2;
    } else if (const int error = platform::openFileOwnership(folder.get(), ownership); error != 0) {
        return error;
    } else {
        ownership.owner = archive->ownership.owner;
        ownership.group = archive->ownership.group;
    }
    return platform::giveOwnership(folder.get(), ownership);
}

}  // namespace ovl::core
