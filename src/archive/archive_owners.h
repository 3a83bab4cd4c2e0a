// The accounts whose files an archive may take for its own when its checksum list is rebuilt.
// Where the archive folder lets others add files (a sticky folder open to all), another account's
// file there is no part of the archive: its owner could change it whenever they liked and make
// the archive fail. The accounts that count may change the archive anyway: root, the account
// running the command and the archive folder's owner. A file's owner is no evidence beyond that:
// another account may own "manifest.toml" (one it put back after it was lost), which makes it
// no owner of the archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/tool_error.h"

namespace ovl::archive {

struct ArchiveOwners {
    unsigned self = 0;               // the account running the command
    std::optional<unsigned> folder;  // the archive folder's owner, when its status could be read

    bool counts(unsigned account) const { return account == 0 || account == self || account == folder; }
};

// The owners as they stand now. In a worker of the program's own that its parent started with
// fewer rights, the running account is the parent's (adoptCallingAccount).
ArchiveOwners archiveOwnersOf(const std::filesystem::path& archiveDir);

// ---- Who may change an archive ----
// A command that changes an archive runs only as root or as an account whose new files belong to
// the archive folder's owner: the owner itself, or, where the filesystem gives every new file
// another owner than its maker (the mount's on FAT, exFAT or NTFS through ntfs-3g, a mapped
// account on a share), anyone who may write in the folder and whose files become the owner's
// there. Another account (a colleague a group folder lets write) cannot give what it writes to
// the owner: the list, the status, the index and the sets would become its files, which no later
// run takes for the archive's own, so root's next repair could no longer list the archive. What a
// new file's owner becomes is the kernel's answer for a file made there, not a list of
// filesystem kinds, whose drivers and mount options differ.

// The rule: `account` runs the command; `folderOwner` owns the archive folder; `newFileOwner` owns
// a file `account` makes in the folder, none when it cannot make one.
bool mayChangeArchive(unsigned account, unsigned folderOwner, std::optional<unsigned> newFileOwner);

// The sentence that refuses the change: "only the archive's owner, " + the owner's account name
// (else the id) + ", or root may change " + the archive; "only root may change " + the archive
// where root owns it.
std::string changeRefusal(const std::filesystem::path& archiveDir, unsigned folderOwner);

// Throws ToolError with changeRefusal when the running account may not change the archive, for
// every command that writes into an existing archive folder before its first write there. An
// account that is neither root nor the folder's owner learns what its new files become from a
// probe file made beside the archive's files and removed at once, named as an atomic
// temporary (core/atomic_file.h). A folder whose status cannot be read is left to the command to
// report.
void requireMayChangeArchive(const std::filesystem::path& archiveDir);

// Takes, at a worker's start, the account its parent names in core::kCallingAccountVariable: the
// worker reads the archive for that account, so a file of the worker's own account counts only as
// it would for the parent. Ignored when root runs this process (root works for no one else).
void adoptCallingAccount();

// ---- The door: the files a command takes at their word ----
// Every command, reading or writing, takes some of an archive's files at their word: the
// manifest, the checksum list, the capture journal, the frame index and the file catalogs. One of
// an account that does not count would make that account's choice the archive's (a chunk cut to
// a size it names, a list that vouches for its file, an image of its own), so the command stops
// before it reads anything else or writes anything. An honest copy can mix owners too (files of
// one account copied into a folder another made), so the message gives both ways out.

// The refusal of such a file; its message is anotherAccountsFileProblem's.
class AnotherAccountsFileError : public ToolError {
public:
    explicit AnotherAccountsFileError(const std::string& message) : ToolError(message) {}
};

// name + " belongs to another account (" + the owner's account name, else its number + "); if it
// is this archive's own, give it to the archive folder's owner, otherwise restore it from another
// copy of the archive".
std::string anotherAccountsFileProblem(std::string_view name, unsigned owner);

// Throws AnotherAccountsFileError for the archive file `name` owned by `owner` when that owner does
// not count.
void requireCountingOwner(const ArchiveOwners& owners, unsigned owner, std::string_view name);

// The same for the open file `fd`, the archive's file `name`, its owner taken from the
// descriptor; a status that cannot be read is left to the read that follows.
void requireOwnOpenFile(int fd, const ArchiveOwners& owners, std::string_view name);

// The archive's files that commands take at their word, at its top: manifest.toml,
// MANIFEST.sha256, capture-state.toml, image.index, image-files.tsv and files.sha256.
// (Kept-chunk records have their own rule: one that the program could not have made is a
// leftover, never read; see integrity/kept_chunk.h.)
bool takenAtItsWord(std::string_view name);

// The door every command passes before it reads anything else in the archive or writes
// anything: each of those files that stands as a regular file is opened and its owner checked
// on that descriptor (AnotherAccountsFileError for the first of an account that does not count).
// What stands as anything else, or cannot be opened, is left to the checks that read it.
void requireOwnArchiveFiles(const std::filesystem::path& archiveDir);

}  // namespace ovl::archive
