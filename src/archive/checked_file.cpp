#include "archive/checked_file.h"

#include <map>
#include <mutex>

#include "archive/archive_owners.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "core/written_files.h"
#include "platform/entry_kind.h"
#include "platform/file_read.h"

namespace ovl::archive {
namespace {

std::mutex checkedGuard;
std::map<std::filesystem::path, CheckedIdentity>& checkedAtDoor() {
    static std::map<std::filesystem::path, CheckedIdentity> files;
    return files;
}

// Tidied with ".." kept after a name: "link/../a/f" is not the "a/f" beside the link.
std::filesystem::path key(const std::filesystem::path& path) { return core::absolutePathOrGiven(path); }

// Whether the open file is the one the door saw at `path`, or one this command wrote there
// since; a name the door did not see (no such file then) takes the file as this open finds it,
// its owner checked.
bool isTheCheckedFile(const std::filesystem::path& path, const platform::FileStatus& status) {
    {
        const std::lock_guard<std::mutex> lock(checkedGuard);
        const auto noted = checkedAtDoor().find(key(path));
        if (noted == checkedAtDoor().end() || noted->second == checkedIdentityOf(status)) return true;
    }
    return core::wasWrittenHere(path, status.device, status.node, status.changed);
}

}  // namespace

CheckedIdentity checkedIdentityOf(const platform::FileStatus& status) {
    return {status.device, status.node, status.size, status.changed};
}

void noteCheckedAtDoor(const std::filesystem::path& path, const platform::FileStatus& status) {
    const std::lock_guard<std::mutex> lock(checkedGuard);
    checkedAtDoor().insert_or_assign(key(path), checkedIdentityOf(status));
}

void forgetCheckedAtDoor(const std::filesystem::path& path) {
    const std::lock_guard<std::mutex> lock(checkedGuard);
    checkedAtDoor().erase(key(path));
}

std::string changedSinceCheckedProblem(std::string_view name) {
    return std::string(name) + " changed while this command was using it; run the command again";
}

int CheckedFile::open(const std::filesystem::path& archiveDir, std::string_view name) {
    const std::filesystem::path path = archiveDir / name;
    file_.close();
    size_ = 0;
    // The folder's owner is asked first: a link at the folder is refused as the folder's.
    const ArchiveOwners owners = archiveOwnersOf(archiveDir);
    const int error = platform::openForReading(path, file_);
    if (error != 0) return error;
    platform::FileStatus status;
    const int statusError = platform::openFileStatus(file_.get(), status);
    if (statusError != 0) {
        file_.close();
        return statusError;
    }
    requireCountingOwner(owners, status.owner, name);
    // A folder opens like a file; reading it would only say "Is a directory", or pass for a
    // missing file where the caller takes a failed read so.
    if (status.kind == platform::FileStatus::Kind::folder) {
        file_.close();
        throw ToolError("archive member is " + std::string(platform::entryKindText(status)) +
                        ", not a file: " + core::pathToUtf8(path));
    }
    if (!isTheCheckedFile(path, status)) throw ToolError(changedSinceCheckedProblem(name));
    size_ = status.size;
    return 0;
}

}  // namespace ovl::archive
