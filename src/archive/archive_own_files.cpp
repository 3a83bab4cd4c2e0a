#include "archive/archive_own_files.h"

#include <set>

#include "archive/archive_owners.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"

namespace ovl::archive {
namespace {

// The paths the list names as it stands; none when it cannot be read or is malformed, so that
// every file is then held to the owners' rule.
std::set<std::string, std::less<>> listedPaths(const std::filesystem::path& archiveDir) {
    std::set<std::string, std::less<>> listed;
    std::string text;
    int error = 0;
    if (readFileBounded(archiveDir / kChecksumListName, kMaxChecksumListBytes, text, error) != BoundedReadStatus::ok) {
        return listed;
    }
    std::string reason;
    for (const ChecksumLine& line : parseStrictChecksumList(text, reason)) listed.emplace(line.path);
    return listed;
}

}  // namespace

OwnArchiveFiles listOwnArchiveFiles(const std::filesystem::path& archiveDir,
                                    std::initializer_list<std::string_view> excludedRootNames) {
    const ArchiveOwners owners = archiveOwnersOf(archiveDir);
    const auto listed = listedPaths(archiveDir);
    OwnArchiveFiles split;
    for (ArchiveFile& file : listArchiveMembers(archiveDir, excludedRootNames,
                                                [&owners](unsigned owner) { return owners.counts(owner); })) {
        // No list can hold a FIFO, a socket or a device node, and this program never makes one.
        if (!file.regular) {
            split.foreign.push_back({file.relative, std::string(), false, true});
            continue;
        }
        const bool ownerCounts = owners.counts(file.owner);
        const bool ownFolders = file.foreignFolder.empty();
        if ((ownerCounts && ownFolders && file.links <= 1) || listed.contains(file.relative)) {
            split.taken.push_back(std::move(file));
        } else {
            split.foreign.push_back(
                {file.relative, ownerCounts ? file.foreignFolder : std::string(), ownerCounts && ownFolders});
        }
    }
    return split;
}

std::string foreignFilesProblem(const std::vector<ForeignFile>& foreign) {
    std::string text;
    for (const ForeignFile& file : foreign) {
        if (!text.empty()) text += "; ";
        text += "not listed: " + file.relative;
        text += file.special          ? " is not a regular file"
                : file.linked         ? " has other hard links, which another account could have made"
                : file.folder.empty() ? " belongs to another account"
                                      : " lies in " + file.folder + ", a folder of another account";
    }
    return text +
           (foreign.size() == 1 ? "; move it out of the archive folder" : "; move them out of the archive folder");
}

void refuseForeignFiles(const std::filesystem::path& archiveDir) {
    const OwnArchiveFiles files =
        listOwnArchiveFiles(archiveDir, {kChecksumListName, kArchiveLogName, core::kCaptureJournalName});
    if (!files.foreign.empty()) throw ForeignFilesError(foreignFilesProblem(files.foreign));
}

}  // namespace ovl::archive
