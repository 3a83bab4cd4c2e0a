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
    std::filesystem::path normal = absolutePathOrGiven(path).lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

// The ownership of the open scope's reference file for a new file in `folder`, when it lies inside
// that archive.
std::optional<platform::FileOwnership> newFileOwnership(const std::filesystem::path& folder) {
    const std::lock_guard<std::mutex> lock(referenceGuard);
    if (!reference) return std::nullopt;
    const std::filesystem::path relative = comparable(folder).lexically_relative(reference->archiveDir);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return reference->ownership;
}

int inheritAsNew(const std::filesystem::path& folderPath, int fd) {
    const std::optional<platform::FileOwnership> archive = newFileOwnership(folderPath);
    return archive ? platform::giveOwnership(fd, *archive) : 0;
}

// Whether the replaced file's owner may pass it on. In a folder open to all (sticky), another
// account may put a file of its own at a free name, a lost chunk's among them; what is written
// there is no more that account's than the folder is: only root, this account, the archive's
// owner and the folder's pass on theirs there.
bool mayPassOn(const platform::FileOwnership& replaced, const std::filesystem::path& folderPath) {
    if (replaced.owner == 0 || replaced.owner == platform::effectiveUserId()) return true;
    if (const std::optional<platform::FileOwnership> archive = newFileOwnership(folderPath);
        archive && archive->owner == replaced.owner) {
        return true;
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
    const std::lock_guard<std::mutex> lock(referenceGuard);
    outer_ = reference;
    if (error == 0) {
        reference = Reference{comparable(archiveDir), ownership};
    } else {
        reference.reset();
    }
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
    std::optional<platform::FileOwnership> archive = newFileOwnership(path.parent_path());
    if (!archive) return 0;
    platform::FileHandle folder;
    if (const int error = platform::openFolder(path, folder); error != 0) return error;
    archive->mode |= (archive->mode & 0444u) >> 2;
    return platform::giveOwnership(folder.get(), *archive);
}

}  // namespace ovl::core
