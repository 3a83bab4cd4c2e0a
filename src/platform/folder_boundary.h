// The archive folders a command works in, as boundaries no file operation crosses. Whoever may
// write inside an archive folder may plant links in it; a command run by root must never follow
// one out of the folder. While a FolderBoundary lives, every path-based file function of this
// layer (opens, creations, renames, removals, folder creation, flushes, listings and status
// queries) resolves a path that names something inside the folder from the folder's own open
// descriptor, with no symbolic link on any component after it and never a step above it. A link
// on the way, the last component included, is refused before anything is read, written, created
// or removed: the function throws RefusedFileError (platform/refused_file.h), which no caller can
// take for an ordinary error. The folder itself may be reached through links in the path the
// user typed: it is opened once, when the boundary is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/durable_file.h"
#include "platform/refused_file.h"

namespace ovl::platform {

class FolderBoundary {
public:
    // The folder is opened here; one that cannot be opened sets no boundary (error() tells why),
    // and every file operation inside it then fails as it would without one.
    explicit FolderBoundary(const std::filesystem::path& folder);
    // A boundary on a folder already open, as `folder` names it: for a folder just made and
    // opened (platform/new_folder.h), whose path may no longer lead to it.
    FolderBoundary(const std::filesystem::path& folder, FileHandle opened);
    ~FolderBoundary();
    FolderBoundary(const FolderBoundary&) = delete;
    FolderBoundary& operator=(const FolderBoundary&) = delete;

    int error() const { return error_; }

private:
    void enter(const std::filesystem::path& folder, int fd);

    int error_ = 0;
    unsigned id_ = 0;
};

// A path resolved for one operation: the folder that holds its last component, and that
// component's name. For a path outside every boundary, `folder` is the working folder's
// pseudo-descriptor and `name` the path itself, so the operation behaves as the plain call.
struct ResolvedPath {
    FileHandle holder;  // owns `folder` when it was opened for this operation
    int folder = -1;
    std::filesystem::path name;
    bool beneath = false;      // inside a boundary: the name is one component, never to be followed
    unsigned folderOwner = 0;  // inside a boundary: the owner of the boundary's folder
};

// 0, or the error of opening the folder that holds the last component; a link on the way is
// refused. A path that names a boundary folder itself resolves to its descriptor with the name ".".
int resolveForOperation(const std::filesystem::path& path, ResolvedPath& out);

// The error of an operation on the last component of a resolved path; beneath a boundary, a
// link standing there (ELOOP, or ENOTDIR where a folder was asked for) is refused instead.
int leafError(const ResolvedPath& resolved, const std::filesystem::path& path, int error);

// True when the path lies inside a live boundary (or names its folder).
bool isInsideBoundary(const std::filesystem::path& path);

// The checks of a file just opened for reading through `resolved` (opened without blocking):
// 0 for a regular file, whose descriptor then blocks again as usual, and for a folder (whose
// reads fail). Inside a boundary anything else is refused (Refusal::notRegularMember), and so
// is, when root runs the command, a file with more than one link (a folder has them too) whose
// owner is not the boundary folder's owner (Refusal::foreignLinkedMember). Outside every
// boundary a pipe or a socket is notRegularFile; a device is let be.
int checkOpenedForReading(int fd, const ResolvedPath& resolved, const std::filesystem::path& path);

// What stands at a path. Each query refuses a link on the way inside a boundary; they differ in
// what they make of a link standing at the path itself.
// When a file's status last changed (its ctime): a write, a rename, a new owner or mode moves it.
struct ChangeTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend bool operator==(const ChangeTime&, const ChangeTime&) = default;
};

struct FileStatus {
    enum class Kind { missing, regular, folder, link, other };
    Kind kind = Kind::missing;
    std::uint64_t size = 0;
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
    // Which file it is: two paths that lead to the same device and node name one file.
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    std::uint64_t links = 0;   // the names the file has (hard links), this one included
    bool blockDevice = false;  // kind other: a block device
    ChangeTime changed;
};
// 0 with kind missing when nothing stands there; the error otherwise. A link at the path is
// never followed and is reported as a link.
int fileStatus(const std::filesystem::path& path, FileStatus& out);
// The same, except that inside a boundary a link at the path is refused as one on the way is;
// outside every boundary it is reported as a link.
int fileStatusRefusingLinks(const std::filesystem::path& path, FileStatus& out);
// What the path leads to: outside every boundary every link is followed (a link that leads
// nowhere is missing); inside one a link at the path is refused as one on the way is. A path
// that names a boundary folder is that folder, however the user reached it.
int fileStatusFollowingLinks(const std::filesystem::path& path, FileStatus& out);

// What an open descriptor stands for, described as fileStatus describes a path.
int openFileStatus(int fd, FileStatus& out);

// The names in a folder (no "." or ".."), in no particular order.
int listFolder(const std::filesystem::path& folder, std::vector<std::string>& names);

}  // namespace ovl::platform
