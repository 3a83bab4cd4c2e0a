#include "archive/archive_own_files.h"

#include <optional>
#include <set>

#include "archive/archive_owners.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/folder_writers.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/written_files.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

// The status of the list at the top, when it is a regular file.
std::optional<platform::FileStatus> listStatus(const std::filesystem::path& archiveDir) {
    platform::FileStatus status;
    if (platform::fileStatus(archiveDir / kChecksumListName, status) != 0 ||
        status.kind != platform::FileStatus::Kind::regular) {
        return std::nullopt;
    }
    return status;
}

// The paths the list names as it stands; none when it cannot be read or is malformed, so that
// every file is then held to the owners' rule. A list of another account's names nothing:
// whatever it names would be theirs to choose (`foreign` then says so). The list is looked at
// before and after it is read, so that one put in its place meanwhile is not taken for it.
std::set<std::string, std::less<>> listedPaths(const std::filesystem::path& archiveDir, const ArchiveOwners& owners,
                                               bool& foreign) {
    std::set<std::string, std::less<>> listed;
    const std::optional<platform::FileStatus> before = listStatus(archiveDir);
    if (before && !owners.counts(before->owner)) foreign = true;
    if (!before || foreign) return listed;
    std::string text;
    int error = 0;
    if (readFileBounded(archiveDir / kChecksumListName, kMaxChecksumListBytes, text, error) != BoundedReadStatus::ok) {
        return listed;
    }
    const std::optional<platform::FileStatus> after = listStatus(archiveDir);
    if (!after || after->device != before->device || after->node != before->node || !owners.counts(after->owner)) {
        foreign = after && !owners.counts(after->owner);
        return listed;
    }
    std::string reason;
    for (const ChecksumLine& line : parseStrictChecksumList(text, reason)) listed.emplace(line.path);
    return listed;
}

// The first folder on the way to the file, from the archive folder down, that accounts that do
// not count may write ("" for the archive folder itself); nothing when there is none.
std::optional<std::string> openFolderOnTheWay(const std::filesystem::path& archiveDir, const std::string& relative,
                                              FolderWriters& writers) {
    std::filesystem::path folder;
    if (!writers.closedToOthers(archiveDir)) return std::string();
    const std::filesystem::path way = std::filesystem::path(relative).parent_path();
    for (const auto& part : way) {
        folder /= part;
        if (!writers.closedToOthers(archiveDir / folder)) return folder.generic_string();
    }
    return std::nullopt;
}

}  // namespace

OwnArchiveFiles listOwnArchiveFiles(const std::filesystem::path& archiveDir,
                                    std::initializer_list<std::string_view> excludedRootNames) {
    const ArchiveOwners owners = archiveOwnersOf(archiveDir);
    OwnArchiveFiles split;
    const auto listed = listedPaths(archiveDir, owners, split.foreignList);
    FolderWriters writers(owners);
    for (ArchiveFile& file : listArchiveMembers(archiveDir, excludedRootNames,
                                                [&owners](unsigned owner) { return owners.counts(owner); })) {
        // No list can hold a FIFO, a socket or a device node, and this program never makes one.
        if (!file.regular) {
            split.foreign.push_back({file.relative, std::string(), false, true});
            continue;
        }
        const bool ownerCounts = owners.counts(file.owner);
        if (!ownerCounts && file.relative == core::kManifestFileName) {
            split.foreignManifest = true;
            continue;
        }
        if (listed.contains(file.relative)) {
            split.taken.push_back(std::move(file));
            continue;
        }
        const bool ownFolders = file.foreignFolder.empty();
        if (!ownerCounts || !ownFolders || file.links > 1) {
            split.foreign.push_back(
                {file.relative, ownerCounts ? file.foreignFolder : std::string(), ownerCounts && ownFolders});
            continue;
        }
        // Who owns the file cannot tell who put it here; who may write the folders can.
        std::optional<std::string> open;
        if (!core::wasWrittenHere(file.path, file.device, file.node, file.changed))
            open = openFolderOnTheWay(archiveDir, file.relative, writers);
        if (open) {
            split.foreign.push_back({file.relative, *open, false, false, true});
        } else {
            split.taken.push_back(std::move(file));
        }
    }
    return split;
}

std::string foreignFilesProblem(const std::vector<ForeignFile>& foreign) {
    std::string text;
    std::set<std::string, std::less<>> openFolders;
    for (const ForeignFile& file : foreign) {
        if (!text.empty()) text += "; ";
        text += "not listed: " + file.relative;
        text += file.special          ? " is not a regular file"
                : file.linked         ? " has other hard links, which another account could have made"
                : file.open           ? " lies in a folder other accounts may write"
                : file.folder.empty() ? " belongs to another account"
                                      : " lies in " + file.folder + ", a folder of another account";
        if (file.open) openFolders.insert(file.folder);
    }
    text += foreign.size() == 1 ? "; move it out of the archive folder" : "; move them out of the archive folder";
    if (openFolders.size() == 1) text += ", or make the folder writable only by its owner";
    if (openFolders.size() > 1) text += ", or make those folders writable only by their owners";
    return text;
}

std::string ownFilesProblem(const OwnArchiveFiles& files) {
    std::string text = files.foreignManifest ? kForeignManifestProblem : "";
    if (files.foreignList) text += (text.empty() ? "" : "; ") + std::string(kForeignListProblem);
    if (!files.foreign.empty()) text += (text.empty() ? "" : "; ") + foreignFilesProblem(files.foreign);
    return text;
}

bool checksumListOfAnotherAccount(const std::filesystem::path& archiveDir) {
    const std::optional<platform::FileStatus> status = listStatus(archiveDir);
    return status && !archiveOwnersOf(archiveDir).counts(status->owner);
}

void refuseForeignFiles(const std::filesystem::path& archiveDir) {
    const std::string problem = ownFilesProblem(
        listOwnArchiveFiles(archiveDir, {kChecksumListName, kArchiveLogName, core::kCaptureJournalName}));
    if (!problem.empty()) throw ForeignFilesError(problem);
}

}  // namespace ovl::archive
