#include "archive/archive_own_files.h"

#include <optional>
#include <set>

#include "archive/archive_owners.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list_text.h"
#include "archive/folder_writers.h"
#include "base/tool_error.h"
#include "core/archive_folder_marker.h"
#include "core/digest.h"
#include "core/written_files.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

// The list as it stands, each path with its digest, and the SHA-256 of the list as read; no path
// when it cannot be read or is malformed, so that every file is then held to the owners' rule. A
// list of another account's is refused where it is read (the door's rule): whatever it names
// would be theirs to choose.
void readListed(const std::filesystem::path& archiveDir, OwnArchiveFiles& split) {
    std::string text;
    int error = 0;
    if (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, error) !=
        BoundedReadStatus::ok) {
        return;
    }
    split.listSha256 = core::sha256Hex(text.data(), text.size());
    std::string reason;
    for (const ChecksumLine& line : parseStrictChecksumList(text, reason)) {
        split.listed.emplace(line.path, line.digest);
    }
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
    OwnArchiveFiles split;
    split.owners = archiveOwnersOf(archiveDir);
    const ArchiveOwners& owners = split.owners;
    readListed(archiveDir, split);
    const auto& listed = split.listed;
    FolderWriters writers(owners);
    for (ArchiveFile& file : listArchiveMembers(archiveDir, excludedRootNames,
                                                [&owners](unsigned owner) { return owners.counts(owner); })) {
        // No list can hold a FIFO, a socket or a device node, and this program never makes one.
        if (!file.regular) {
            split.foreign.push_back({file.relative, std::string(), false, true});
            continue;
        }
        const bool ownerCounts = owners.counts(file.owner);
        // The archive cannot be made whole without its own manifest.
        if (file.relative == core::kManifestFileName) requireCountingOwner(owners, file.owner, file.relative);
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

void refuseForeignFiles(const std::filesystem::path& archiveDir) {
    const OwnArchiveFiles own =
        listOwnArchiveFiles(archiveDir, {kChecksumListName, kArchiveLogName, core::kCaptureJournalName});
    if (!own.foreign.empty()) throw ForeignFilesError(foreignFilesProblem(own.foreign));
}

}  // namespace ovl::archive
