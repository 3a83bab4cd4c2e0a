// The files a rebuilt checksum list takes for the archive's own. A file the list names as it
// stands keeps its place (its bytes are another check's matter). Any other file is taken only
// when it could be the archive's: it and every folder on the way to it belong to an account
// that counts (archive_owners.h), it has no other name, and no account that does not count could
// have put it where it is: the archive folder and every folder on the way let only accounts that
// count add or rename entries (folder_writers.h), unless this command wrote the file itself at
// that very place in this archive, as it still stands (written_files.h).
// Where the archive folder lets others add files, another account's file would otherwise become
// the archive's content, which its owner could change whenever they liked, and root's own file
// renamed in from elsewhere a file that account put there; it stays unlisted instead, and is
// named with what to do. So does a file with more than one link: this program never makes one,
// and another account may link a file of an account that counts (one it may write, or any at all
// where the system lets anyone link anyone's files) into the folder, its bytes then being
// whatever that file holds. No entry that is not a regular file (a FIFO, a socket, a device node)
// is taken either: no list can hold one, and it too is named. A "manifest.toml" or a
// "MANIFEST.sha256" of another account's is neither: it is refused as every command refuses it
// at the door (archive_owners.h), the list because it could name any file of theirs, which a
// list rebuilt from it would carry on.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_file_walk.h"
#include "archive/archive_owners.h"
#include "base/tool_error.h"

namespace ovl::archive {

// An unlisted file the list does not take.
struct ForeignFile {
    std::string relative;  // archive-relative
    // Empty when the file itself belongs to another account or has other links; else the folder
    // of another's on the way to it.
    std::string folder;
    bool linked = false;   // of an account that counts, in no folder of another's, with other links
    bool special = false;  // a FIFO, a socket or a device node, whoever made it
    // Of an account that counts, with no other name, in `folder` ("" for the archive folder
    // itself), which accounts that do not count may write.
    bool open = false;
};

struct OwnArchiveFiles {
    std::vector<ArchiveFile> taken;    // in path order
    std::vector<ForeignFile> foreign;  // in path order
    ArchiveOwners owners;              // as the split judged them
    // What the list read names: each archive-relative path with its listed SHA-256 (none when
    // the list cannot be read or is malformed), and the SHA-256 of the list's bytes as read (""
    // when it cannot be read), so that a guarded rebuild holds the very list its guard took.
    std::map<std::string, std::string, std::less<>> listed;
    std::string listSha256;
};

// The walk of listArchiveMembers (without `excludedRootNames`), split as above; the list read is
// "MANIFEST.sha256" at the archive's top (none when it cannot be read or is malformed). Throws as
// listArchiveFiles does, and AnotherAccountsFileError (archive_owners.h) when "manifest.toml" or
// "MANIFEST.sha256" belongs to an account that does not count.
OwnArchiveFiles listOwnArchiveFiles(const std::filesystem::path& archiveDir,
                                    std::initializer_list<std::string_view> excludedRootNames);

// The refusal that names such files: its message is foreignFilesProblem's.
class ForeignFilesError : public ToolError {
public:
    explicit ForeignFilesError(const std::string& message) : ToolError(message) {}
};

// What the user is told of such files: for each, "not listed: " + its archive-relative path +
// " belongs to another account" (or, for a file of an account that counts in a folder of
// another's, " lies in " + that folder + ", a folder of another account"; for one with other
// links, " has other hard links, which another account could have made"; for one that is no
// regular file, " is not a regular file"; for one in a folder others may write, " lies in a folder
// other accounts may write"), joined by "; ", then "; move it out of the archive folder" ("them"
// for several), and where a folder others may write is named, ", or make the folder writable
// only by its owner" (", or make those folders writable only by their owners" for several).
std::string foreignFilesProblem(const std::vector<ForeignFile>& foreign);

// Throws ForeignFilesError with that text when the list rebuilt now would leave a file out, and
// AnotherAccountsFileError when the manifest or the list is another account's: a command that
// must not end with the archive half-changed asks this before it changes anything.
void refuseForeignFiles(const std::filesystem::path& archiveDir);

}  // namespace ovl::archive
