#include "archive/archive_owners.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "archive/checked_file.h"
#include "archive/checksum_list_text.h"
#include "archive/frame_index.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/atomic_file.h"
#include "core/child_process.h"
#include "core/paths.h"
#include "platform/durable_file.h"
#include "platform/elevation.h"
#include "platform/environment_variable.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/process_id.h"
#include "platform/refused_file.h"

namespace ovl::archive {

namespace {

std::optional<unsigned>& callingAccount() {
    static std::optional<unsigned> account;
    return account;
}

}  // namespace

void adoptCallingAccount() {
    const std::optional<std::string> value = platform::takeEnvironmentVariable(core::kCallingAccountVariable);
    if (!value || platform::effectiveUserId() == 0) return;
    unsigned account = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), account);
    if (error == std::errc() && end == value->data() + value->size()) callingAccount() = account;
}

ArchiveOwners archiveOwnersOf(const std::filesystem::path& archiveDir) {
    ArchiveOwners owners;
    owners.self = callingAccount().value_or(platform::effectiveUserId());
    platform::FileStatus status;
    if (platform::fileStatusFollowingLinks(archiveDir, status) == 0 &&
        status.kind == platform::FileStatus::Kind::folder) {
        owners.folder = status.owner;
    }
    return owners;
}

// ---- Who may change an archive ----

bool mayChangeArchive(unsigned account, unsigned folderOwner, std::optional<unsigned> newFileOwner) {
    return account == 0 || account == folderOwner || newFileOwner == folderOwner;
}

std::string changeRefusal(const std::filesystem::path& archiveDir, unsigned folderOwner) {
    const std::string who =
        folderOwner == 0 ? "root" : "the archive's owner, " + platform::accountName(folderOwner) + ", or root";
    return "only " + who + " may change " + core::pathToUtf8(archiveDir);
}

namespace {

// Named as the atomic writer's temporaries are, so that no walk of the archive takes one left by
// a kill for a file and the next writer there clears it away.
constexpr std::string_view kOwnerProbeName = ".ostrandvale-owner-probe";
constexpr std::uint32_t kOwnerProbeAttempts = 100;

// Whose a file this account makes in the folder becomes, as the kernel answers it for a probe
// made and removed at once: its maker's where the filesystem records owners, the mount's owner
// where it records none (FAT, exFAT, NTFS through ntfs-3g, whatever driver serves them), the
// account a share maps it to. None when the account cannot make a file there.
std::optional<unsigned> newFileOwner(const std::filesystem::path& archiveDir) {
    const int processId = platform::currentProcessId();
    for (std::uint32_t attempt = 0; attempt < kOwnerProbeAttempts; ++attempt) {
        const std::filesystem::path probe =
            core::atomicTemporaryPath(archiveDir / std::string(kOwnerProbeName), processId, attempt);
        platform::FileHandle file;
        const int error = platform::createExclusive(probe, file);
        if (error == EEXIST) continue;
        if (error != 0) return std::nullopt;
        platform::FileStatus status;
        const bool known = platform::openFileStatus(file.get(), status) == 0;
        file.close();
        platform::removeFile(probe);
        if (!known) return std::nullopt;
        return status.owner;
    }
    return std::nullopt;
}

}  // namespace

void requireMayChangeArchive(const std::filesystem::path& archiveDir) {
    const unsigned account = platform::effectiveUserId();
    platform::FileStatus folder;
    if (account == 0 || platform::fileStatusFollowingLinks(archiveDir, folder) != 0 ||
        folder.kind != platform::FileStatus::Kind::folder || folder.owner == account) {
        return;
    }
    if (!mayChangeArchive(account, folder.owner, newFileOwner(archiveDir))) {
        throw ToolError(changeRefusal(archiveDir, folder.owner));
    }
}

}  // namespace ovl::archive

// ---- The door: the files a command takes at their word ----

namespace ovl::archive {
namespace {

// The file catalogs, named here below the layers that write them.
constexpr std::string_view kImageCatalogName = "image-files.tsv";
constexpr std::string_view kFileHashListName = "files.sha256";

constexpr std::array<std::string_view, 6> kTakenAtTheirWord = {core::kManifestFileName,   kChecksumListName,
                                                               core::kCaptureJournalName, kFrameIndexFileName,
                                                               kImageCatalogName,         kFileHashListName};

}  // namespace

std::string anotherAccountsFileProblem(std::string_view name, unsigned owner) {
    return std::string(name) + " belongs to another account (" + platform::accountName(owner) +
           "); if it is this archive's own, give it to the archive folder's owner, otherwise restore it from another "
           "copy of the archive";
}

void requireCountingOwner(const ArchiveOwners& owners, unsigned owner, std::string_view name) {
    if (!owners.counts(owner)) throw AnotherAccountsFileError(anotherAccountsFileProblem(name, owner));
}

void requireOwnOpenFile(int fd, const ArchiveOwners& owners, std::string_view name) {
    platform::FileStatus status;
    if (platform::openFileStatus(fd, status) != 0) return;
    requireCountingOwner(owners, status.owner, name);
}

bool takenAtItsWord(std::string_view name) {
    return std::find(kTakenAtTheirWord.begin(), kTakenAtTheirWord.end(), name) != kTakenAtTheirWord.end();
}

void requireOwnArchiveFiles(const std::filesystem::path& archiveDir) {
    const ArchiveOwners owners = archiveOwnersOf(archiveDir);
    for (const std::string_view name : kTakenAtTheirWord) {
        const std::filesystem::path path = archiveDir / name;
        // What a run before found there is no longer the door's word.
        forgetCheckedAtDoor(path);
        platform::FileStatus status;
        if (platform::fileStatus(path, status) != 0 || status.kind != platform::FileStatus::Kind::regular) continue;
        platform::FileHandle file;
        try {
            if (platform::openForReading(path, file) != 0) continue;
        } catch (const platform::RefusedFileError&) {
            continue;  // refused by name where it is read
        }
        platform::FileStatus opened;
        if (platform::openFileStatus(file.get(), opened) != 0) continue;  // left to the read that follows
        requireCountingOwner(owners, opened.owner, name);
        noteCheckedAtDoor(path, opened);
    }
}

}  // namespace ovl::archive
