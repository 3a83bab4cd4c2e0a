#include "platform/folder_boundary.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/entry_kind.h"

namespace ovl::platform {
namespace {

int lastError() { return errno != 0 ? errno : EIO; }

struct Boundary {
    unsigned id = 0;
    std::filesystem::path root;  // absolute, lexically normal, no trailing separator
    int fd = -1;
    unsigned owner = 0;
};

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<Boundary>& registry() {
    static std::vector<Boundary> boundaries;
    return boundaries;
}

[[noreturn]] void refuseLink(const std::filesystem::path& path) { throw RefusedFileError(Refusal::throughLink, path); }

void describe(const struct stat& info, FileStatus& out) {
    out.size = static_cast<std::uint64_t>(info.st_size);
    out.mode = static_cast<unsigned>(info.st_mode) & 07777u;
    out.owner = info.st_uid;
    out.group = info.st_gid;
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.node = static_cast<std::uint64_t>(info.st_ino);
    out.links = static_cast<std::uint64_t>(info.st_nlink);
    out.changed = {static_cast<std::int64_t>(info.st_ctim.tv_sec), static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
    if (S_ISREG(info.st_mode)) {
        out.kind = FileStatus::Kind::regular;
    } else if (S_ISDIR(info.st_mode)) {
        out.kind = FileStatus::Kind::folder;
    } else if (S_ISLNK(info.st_mode)) {
        out.kind = FileStatus::Kind::link;
    } else {
        out.kind = FileStatus::Kind::other;
        out.blockDevice = S_ISBLK(info.st_mode);
    }
}

// The absolute, tidied form that boundaries are matched on; empty when the working folder cannot
// be learnt. A ".." steps back only over the working folder's own path, which holds no link;
// after a name that was given, which may be a link, it stays, so "link/../a" never matches a
// boundary on the "a" beside the link.
std::filesystem::path matchForm(const std::filesystem::path& path) {
    const std::filesystem::path given = path.empty() ? std::filesystem::path(".") : path;
    std::filesystem::path form = given.root_path();
    std::size_t real = 0;
    if (given.is_relative()) {
        std::error_code error;
        const std::filesystem::path working = std::filesystem::current_path(error);
        if (error || !working.is_absolute()) return {};
        form = working.root_path();
        for (const std::filesystem::path& part : working.relative_path()) {
            if (part.empty() || part == ".") continue;
            form /= part;
            ++real;
        }
    }
    for (const std::filesystem::path& part : given.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (real > 0) {
                form = form.parent_path();
                --real;
                continue;
            }
            if (form == form.root_path()) continue;  // the root's ".." is the root
        }
        form /= part;
        real = 0;
    }
    return form;
}

// The part of `path` below `root` when `root` is a leading run of its components; a ".." after
// them may step out of the root, so such a path is not below it.
bool relativeBelow(const std::filesystem::path& path, const std::filesystem::path& root,
                   std::filesystem::path& relative) {
    auto inPath = path.begin();
    for (auto inRoot = root.begin(); inRoot != root.end(); ++inRoot, ++inPath) {
        if (inRoot->empty()) continue;
        if (inPath == path.end() || *inPath != *inRoot) return false;
    }
    relative.clear();
    for (; inPath != path.end(); ++inPath) {
        if (*inPath == "..") return false;
        if (!inPath->empty()) relative /= *inPath;
    }
    return true;
}

// A second descriptor of the innermost boundary holding `path`, the rest of the path and the
// boundary folder's owner.
bool findBoundary(const std::filesystem::path& path, FileHandle& anchor, std::filesystem::path& relative,
                  unsigned& owner) {
    const std::filesystem::path form = matchForm(path);
    if (form.empty()) return false;
    const std::lock_guard<std::mutex> hold(registryMutex());
    const Boundary* best = nullptr;
    std::filesystem::path bestRelative;
    std::size_t bestDepth = 0;
    for (const Boundary& boundary : registry()) {
        std::filesystem::path rest;
        if (!relativeBelow(form, boundary.root, rest)) continue;
        const auto depth = static_cast<std::size_t>(std::distance(boundary.root.begin(), boundary.root.end()));
        if (best != nullptr && depth <= bestDepth) continue;
        best = &boundary;
        bestDepth = depth;
        bestRelative = std::move(rest);
    }
    if (best == nullptr) return false;
    const int copy = ::fcntl(best->fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    anchor = FileHandle(copy);
    relative = std::move(bestRelative);
    owner = best->owner;
    return true;
}

// A folder below `anchor`, step by step with no link followed: for kernels without openat2.
int openFolderStepwise(int anchor, const std::filesystem::path& relative, FileHandle& out) {
    const int first = ::fcntl(anchor, F_DUPFD_CLOEXEC, 0);
    if (first < 0) return lastError();
    FileHandle current(first);
    for (const std::filesystem::path& component : relative) {
        const int next = ::openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = lastError();
            struct stat info {};
            if ((error == ELOOP || error == ENOTDIR) &&
                ::fstatat(current.get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
                return ELOOP;
            }
            return error;
        }
        current = FileHandle(next);
    }
    out = std::move(current);
    return 0;
}

// The folder `relative` names below `anchor`, never above it and through no link; ELOOP for a
// link on the way.
int openFolderBeneath(int anchor, const std::filesystem::path& relative, FileHandle& out) {
    // Learnt once; PAR2 and capture threads resolve paths at the same time.
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const long fd = ::syscall(SYS_openat2, anchor, relative.c_str(), &how, sizeof how);
            if (fd >= 0) {
                out = FileHandle(static_cast<int>(fd));
                return 0;
            }
            if (errno != EINTR && errno != EAGAIN) break;
        }
        if (errno != ENOSYS) return lastError();
        noOpenat2.store(true, std::memory_order_relaxed);
    }
    return openFolderStepwise(anchor, relative, out);
}

}  // namespace

FolderBoundary::FolderBoundary(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = ::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = lastError();
        return;
    }
    enter(folder, fd);
}

FolderBoundary::FolderBoundary(const std::filesystem::path& folder, FileHandle opened) {
    if (!opened.isOpen()) {
        error_ = EBADF;
        return;
    }
    enter(folder, opened.release());
}

void FolderBoundary::enter(const std::filesystem::path& folder, int fd) {
    const std::filesystem::path root = matchForm(folder);
    if (root.empty()) {
        ::close(fd);
        error_ = EIO;
        return;
    }
    // Code that names the folder by its real path (links resolved) is held by the boundary too.
    std::error_code error;
    const std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).lexically_normal();
    const int second = !error && real.is_absolute() && real != root ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    struct stat info {};
    const unsigned owner = ::fstat(fd, &info) == 0 ? info.st_uid : 0;
    static unsigned nextId = 0;
    const std::lock_guard<std::mutex> hold(registryMutex());
    id_ = ++nextId;
    registry().push_back(Boundary{id_, root, fd, owner});
    if (second >= 0) registry().push_back(Boundary{id_, real, second, owner});
}

FolderBoundary::~FolderBoundary() {
    if (id_ == 0) return;
    const std::lock_guard<std::mutex> hold(registryMutex());
    auto& boundaries = registry();
    for (auto at = boundaries.begin(); at != boundaries.end();) {
        if (at->id != id_) {
            ++at;
            continue;
        }
        ::close(at->fd);
        at = boundaries.erase(at);
    }
}

int resolveForOperation(const std::filesystem::path& path, ResolvedPath& out) {
    FileHandle anchor;
    std::filesystem::path relative;
    unsigned owner = 0;
    if (!findBoundary(path, anchor, relative, owner)) {
        out.holder = FileHandle();
        out.folder = AT_FDCWD;
        out.name = path;
        out.beneath = false;
        out.folderOwner = 0;
        return 0;
    }
    out.beneath = true;
    out.folderOwner = owner;
    if (relative.empty()) {
        out.name = ".";
    } else {
        out.name = relative.filename();
        const std::filesystem::path parent = relative.parent_path();
        if (!parent.empty()) {
            FileHandle folder;
            const int error = openFolderBeneath(anchor.get(), parent, folder);
            if (error == ELOOP) refuseLink(path);
            if (error != 0) return error;
            anchor = std::move(folder);
        }
    }
    out.folder = anchor.get();
    out.holder = std::move(anchor);
    return 0;
}

int leafError(const ResolvedPath& resolved, const std::filesystem::path& path, int error) {
    if (!resolved.beneath || (error != ELOOP && error != ENOTDIR)) return error;
    struct stat info {};
    if (error == ELOOP ||
        (::fstatat(resolved.folder, resolved.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))) {
        refuseLink(path);
    }
    return error;
}

bool isInsideBoundary(const std::filesystem::path& path) {
    FileHandle anchor;
    std::filesystem::path relative;
    unsigned owner = 0;
    return findBoundary(path, anchor, relative, owner);
}

int checkOpenedForReading(int fd, const ResolvedPath& resolved, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    // A folder opens as it always did; reading it fails with the system's own error.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && resolved.beneath) {
        throw RefusedFileError(Refusal::notRegularMember, path);
    }
    // A file a user names outside every archive folder may be a device, as before; only what
    // would have held the open is no file to read.
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return notRegularFile;
    // With fs.protected_hardlinks off, whoever owns the folder can link into it a file that only
    // root may read: a member with a second name must be the folder owner's own.
    if (resolved.beneath && ::geteuid() == 0 && info.st_nlink > 1 && info.st_uid != resolved.folderOwner) {
        throw RefusedFileError(Refusal::foreignLinkedMember, path,
                               S_ISREG(info.st_mode) ? std::string_view() : entryKindText(info.st_mode));
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return lastError();
    return 0;
}

int fileStatus(const std::filesystem::path& path, FileStatus& out) {
    out = FileStatus{};
    ResolvedPath resolved;
    const int error = resolveForOperation(path, resolved);
    // A folder missing on the way inside a boundary: nothing stands there, as a plain status
    // query outside one says.
    if (error != 0) return error == ENOENT ? 0 : error;
    struct stat info {};
    if (::fstatat(resolved.folder, resolved.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : lastError();
    }
    describe(info, out);
    return 0;
}

int fileStatusRefusingLinks(const std::filesystem::path& path, FileStatus& out) {
    const int error = fileStatus(path, out);
    if (error == 0 && out.kind == FileStatus::Kind::link && isInsideBoundary(path)) refuseLink(path);
    return error;
}

int fileStatusFollowingLinks(const std::filesystem::path& path, FileStatus& out) {
    const int error = fileStatusRefusingLinks(path, out);
    if (error != 0 || out.kind != FileStatus::Kind::link) return error;
    out = FileStatus{};
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : lastError();
    describe(info, out);
    return 0;
}

int openFileStatus(int fd, FileStatus& out) {
    out = FileStatus{};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    describe(info, out);
    return 0;
}

int listFolder(const std::filesystem::path& folder, std::vector<std::string>& names) {
    names.clear();
    ResolvedPath resolved;
    int error = resolveForOperation(folder, resolved);
    if (error != 0) return error;
    const int fd = ::openat(resolved.folder, resolved.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (resolved.beneath ? O_NOFOLLOW : 0));
    if (fd < 0) return leafError(resolved, folder, lastError());
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        error = lastError();
        ::close(fd);
        return error;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    error = errno;
    ::closedir(listing);
    return error;
}

}  // namespace ovl::platform
