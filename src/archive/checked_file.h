// A file the command takes at its word (archive_owners.h), held to what the door found: the
// door notes each such file's identity (device, node, size, change time) on the descriptor whose
// owner it checked, and every later open of that name is held to the same owner and the same
// file before a byte of it is used, and reads no more than the size the door saw. A file this
// command wrote there since (core/written_files.h) stands in for the one the door saw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/durable_file.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {

// What the door saw of a file.
struct CheckedIdentity {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    std::uint64_t size = 0;
    platform::ChangeTime changed;

    friend bool operator==(const CheckedIdentity&, const CheckedIdentity&) = default;
};

CheckedIdentity checkedIdentityOf(const platform::FileStatus& status);

// The door notes the file at `path` as it found it, its owner checked on that descriptor.
void noteCheckedAtDoor(const std::filesystem::path& path, const platform::FileStatus& status);
// The door found no file there to take (none, or none it could open).
void forgetCheckedAtDoor(const std::filesystem::path& path);

// name + " changed while this command was using it; run the command again".
std::string changedSinceCheckedProblem(std::string_view name);

// An open file the command takes at its word.
class CheckedFile {
public:
    // Opens `name` at the top of the archive folder (below its boundary, no link, without
    // blocking) and returns the open's error. An open file of an account that does not count is
    // refused (AnotherAccountsFileError), and so, with changedSinceCheckedProblem, is one that is
    // not the file the door saw at that name (nor one this command wrote there since). A folder
    // at the name is ToolError "archive member is a folder, not a file: " + the path.
    int open(const std::filesystem::path& archiveDir, std::string_view name);

    int fd() const { return file_.get(); }
    // The size the file had when it was opened (the door's, as it is held to it).
    std::uint64_t size() const { return size_; }

private:
    platform::FileHandle file_;
    std::uint64_t size_ = 0;
};

}  // namespace ovl::archive
