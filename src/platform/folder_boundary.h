// The archive folders a command works in, as boundaries no file operation crosses. Whoever may
// write inside an archive folder may plant links in it; a command run by root must never follow
// one out of the folder. While a FolderBoundary lives, every path-based file function of this
// layer (opens, creations, renames, removals, folder creation, flushes, listings and status
// queries) resolves a path that names something inside the folder from the folder's own open
// descriptor, with no symbolic link on any component after it and never a step above it. A link
// on the way, the last component included, is refused with `throughLink` before anything is
// read, written, created or removed. The folder itself may be reached through links in the path
// the user typed: it is opened once, when the boundary is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/durable_file.h"

namespace ovl::platform {

// Refusals: error codes that stand for a complete text of their own, which formatSystemError
// gives with the path refused last on this thread (kept like errno until the next refusal).
// A path inside a boundary that passes through a symbolic link: "archive member path passes
// through a symbolic link: " + the path.
constexpr int throughLink = -3;
// A member inside a boundary opened for reading that is no regular file (a pipe, a socket, a
// device): "archive member is not a regular file: " + the path. It is learnt without blocking.
constexpr int notRegularMember = -4;
// A member inside a boundary that root opens for reading, with more than one link and another
// owner than the boundary's folder: the folder's owner may have linked a file of someone else's
// into it. "archive member has more than one link and is not owned by the archive folder's
// owner: " + the path.
constexpr int foreignLinkedMember = -5;
// A file opened to be written in place (appended to, rewritten) that has more than one link:
// the write would reach every other name of it. "refusing to write in place to a file with more
// than one link: " + the path.
constexpr int linkedFileInPlace = -6;
// True for the codes above.
bool isRefusal(int code);
// Records `path` as the refused one and returns `code`: the refusal the caller returns.
int refusePath(int code, const std::filesystem::path& path);
// That path, as the refusal names it.
std::string lastRefusedPath();

class FolderBoundary {
public:
    // The folder is opened here; one that cannot be opened sets no boundary (error() tells why),
    // and every file operation inside it then fails as it would without one.
    explicit FolderBoundary(const std::filesystem::path& folder);
    ~FolderBoundary();
    FolderBoundary(const FolderBoundary&) = delete;
    FolderBoundary& operator=(const FolderBoundary&) = delete;

    int error() const { return error_; }

private:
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

// 0, or the error of opening the folder that holds the last component (throughLink for a link
// on the way). A path that names a boundary folder itself resolves to its descriptor with the
// name ".".
int resolveForOperation(const std::filesystem::path& path, ResolvedPath& out);

// The error of an operation on the last component of a resolved path: beneath a boundary, a
// link standing there (ELOOP, or ENOTDIR where a folder was asked for) is the refusal of `path`.
int leafError(const ResolvedPath& resolved, const std::filesystem::path& path, int error);

// throughLink (the refusal of `path`) when a symbolic link stands at the path itself inside a
// live boundary; 0 otherwise, also outside every boundary. Nothing is followed to learn it.
int linkStandingAt(const std::filesystem::path& path);

// True when the path lies inside a live boundary (or names its folder).
bool isInsideBoundary(const std::filesystem::path& path);

// The checks of a file just opened for reading through `resolved` (opened without blocking):
// 0 for a regular file, whose descriptor then blocks again as usual, and for a folder (whose
// reads fail). Inside a boundary anything else is notRegularMember, and, when root runs the
// command, a file with more than one link whose owner is not the boundary folder's owner is
// foreignLinkedMember. Outside every boundary a pipe or a socket is notRegularFile; a device is
// let be.
int checkOpenedForReading(int fd, const ResolvedPath& resolved, const std::filesystem::path& path);

// What stands at a path, never following a link inside a boundary (outside one, the last
// component is not followed either).
struct FileStatus {
    enum class Kind { missing, regular, folder, link, other };
    Kind kind = Kind::missing;
    std::uint64_t size = 0;
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
};
// 0 with kind missing when nothing stands there; the error otherwise.
int fileStatus(const std::filesystem::path& path, FileStatus& out);

// The names in a folder (no "." or ".."), in no particular order.
int listFolder(const std::filesystem::path& folder, std::vector<std::string>& names);

}  // namespace ovl::platform
