#include "archive/archive_folder_lock.h"

#include <string>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/elevation.h"
#include "platform/folder_boundary.h"
#include "platform/process_id.h"

namespace ovl::archive {
namespace {

std::string holderText(int holder) {
    return holder > 0 ? "(process " + std::to_string(holder) + ")"
                      : std::string("(its process could not be identified)");
}

std::string writingText(const std::filesystem::path& folder, int holder) {
    return "another command is writing to " + core::pathToUtf8(folder) + " " + holderText(holder) +
           "; run this again when it has finished";
}

}  // namespace

// Whether the lock's holder runs as an account that may write the archive: root, this one, or
// the folder's owner. Any account that may open the folder may lock it; a lock of another's (or
// of a holder the lock table cannot name) would otherwise hold off every check of the archive,
// and hide its damage from root's nightly checks, for as long as that account liked. The account
// that started the holder counts as well as the one it runs as: any account may lock the folder
// and then run a set-user-ID program of root's that waits for as long as it likes.
bool lockHolderMayWrite(const std::filesystem::path& folder, int holder) {
    const std::optional<platform::ProcessUserIds> ids = platform::processUserIds(holder);
    if (!ids) return false;
    platform::FileStatus status;
    const bool owned =
        platform::fileStatusFollowingLinks(folder, status) == 0 && status.kind == platform::FileStatus::Kind::folder;
    const auto mayWrite = [&](unsigned account) {
        return account == 0 || account == platform::effectiveUserId() || (owned && status.owner == account);
    };
    return mayWrite(ids->real) && mayWrite(ids->effective);
}

ArchiveFolderLock::ArchiveFolderLock(const std::filesystem::path& folder, Writer writer) : lock_(folder) {
    if (lock_.state() != platform::DirectoryLock::State::HeldElsewhere) return;
    const int holder = lock_.holderProcessId();
    if (writer == Writer::Capture) {
        throw ToolError("another capture is running in " + core::pathToUtf8(folder) + " " + holderText(holder) +
                        "; if it is paused, resume that process instead");
    }
    throw ToolError(writingText(folder, holder));
}

std::optional<std::string> anotherWriterOf(const std::filesystem::path& folder) {
    const std::optional<int> holder = platform::directoryLockHolder(folder);
    if (!holder || (*holder != 0 && *holder == platform::parentProcessId())) return std::nullopt;
    if (!lockHolderMayWrite(folder, *holder)) return std::nullopt;
    return writingText(folder, *holder);
}

void refuseWhileAnotherWrites(const std::filesystem::path& folder) {
    if (const std::optional<std::string> refusal = anotherWriterOf(folder)) throw ToolError(*refusal);
}

}  // namespace ovl::archive
