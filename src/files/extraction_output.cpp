/*
 * Creates the folders and files an extraction writes and turns platform error codes into
 * exceptions. There are two routes: by full path, for a new top folder or a single file, and by
 * descriptor, for everything below an open root. ExtractionFolders keeps a stack of open folders
 * from the root to the current one, and entering another folder drops the part not shared and
 * opens or creates the rest. The descriptor it returns can then serve createExclusiveFileIn.
 */
#include "files/extraction_output.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

namespace ovl::files {

namespace {
// This is 1 GiB, below the limit of just under 2 GiB that Linux puts on a single write.
constexpr std::size_t kMaxWritePerCall = std::size_t{1} << 30;
}

void ExtractionOutput::write(const void* data, std::size_t length) {
    if (platform::writeAll(file_.get(), data, length, kMaxWritePerCall) != 0) {
        throw ToolError(kExtractionWriteFailure);
    }
}

void ExtractionOutput::close() {
    // The system may report a delayed write error only at close, so a failure here means the
    // output may be incomplete.
    if (file_.close() != 0) throw ToolError("failed closing extracted output");
}

ExtractionOutput createExclusiveFile(const std::filesystem::path& path) {
    platform::FileHandle file;
    if (platform::createExclusive(path, file) != 0) {
        throw ToolError("cannot create extraction file exclusively: " + core::pathToUtf8(path));
    }
    return ExtractionOutput(std::move(file));
}

ExtractionOutput createExclusiveFileIn(int folder, const std::filesystem::path& name,
                                       const std::filesystem::path& path) {
    platform::FileHandle file;
    // With O_CREAT, O_EXCL makes the open fail when the name exists at all, even as a dangling
    // link.
    if (platform::openInFolder(folder, name, O_WRONLY | O_CREAT | O_EXCL, file) != 0) {
        throw ToolError("cannot create extraction file exclusively: " + core::pathToUtf8(path));
    }
    return ExtractionOutput(std::move(file));
}

void requireRealParentDirectory(const std::filesystem::path& path) {
    // For "/a/b" this checks "/a/b", then "/a", then "/".
    for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
        platform::FileStatus status;
        if (const int error = platform::fileStatus(at, status); error != 0) {
            throw std::filesystem::filesystem_error("symlink_status", at,
                                                    std::error_code(error, std::generic_category()));
        }
        if (status.kind != platform::FileStatus::Kind::folder) {
            throw ToolError("extraction parent must be a real directory: " + core::pathToUtf8(at));
        }
        // The parent of the root is the root itself, so without this break the loop would not end.
        if (at == at.root_path() || !at.has_relative_path()) break;
    }
}

namespace {

// The outcome of making the new folder `path` (error and existed as makeFolder gives them).
void requireMadeFolder(const std::filesystem::path& path, int error, bool existed) {
    if (error == EEXIST) {
        throw ToolError("extraction requires a new directory: " + core::pathToUtf8(path) +
                        " exists and is not a folder");
    }
    if (error != 0) {
        throw ToolError("cannot create extraction folder " + core::pathToUtf8(path) + ": " +
                        std::error_code(error, std::generic_category()).message());
    }
    // An existing folder arrives without an error code, so it is told apart by `existed` alone.
    if (existed) throw ToolError("extraction requires a new directory: " + core::pathToUtf8(path));
}

std::vector<std::string> components(const std::string& folder) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < folder.size();) {
        const std::size_t slash = std::min(folder.find('/', at), folder.size());
        // Empty components are skipped: "a//b/" gives "a" and "b", and an empty path gives none,
        // which means the root.
        if (slash > at) names.push_back(folder.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

}  // namespace

void requireNewExtractionDirectory(const std::filesystem::path& path) {
    // The parents are checked before anything is made, so a link or a plain file among them stops
    // the call with nothing created.
    requireRealParentDirectory(path.parent_path());
    bool existed = false;
    const int error = platform::makeFolder(path, existed);
    requireMadeFolder(path, error, existed);
}

ExtractionFolders::ExtractionFolders(const std::filesystem::path& filesRoot) : root_(filesRoot) {
    platform::FileHandle handle;
    const int error = platform::openFolder(filesRoot, handle);
    if (error != 0)
        throw std::filesystem::filesystem_error("open", filesRoot, std::error_code(error, std::generic_category()));
    handles_.push_back(std::move(handle));
}

int ExtractionFolders::enter(const std::string& folder) {
    // Most outputs go into the folder the one before went into.
    if (entered_ && folder == current_) return handles_.back().get();
    // Cleared until the walk succeeds: after a throw the stack may stand at another folder than
    // `current_` names, and the shortcut above must not use it.
    entered_ = false;
    const std::vector<std::string> wanted = components(folder);
    std::size_t common = 0;
    while (common < names_.size() && common < wanted.size() && names_[common] == wanted[common]) ++common;
    names_.resize(common);
    // One more than the names, because the first handle is the root's. Going from "a/b/c" to "a/d"
    // keeps "a" and two handles, then opens "d" below "a".
    handles_.resize(common + 1);
    std::filesystem::path at = root_;
    for (const std::string& name : names_) at /= core::pathFromUtf8(name);
    for (std::size_t i = common; i < wanted.size(); ++i) {
        const std::string& name = wanted[i];
        at /= core::pathFromUtf8(name);
        const int parent = handles_.back().get();
        platform::FileHandle handle;
        int error = platform::openSubfolder(parent, core::pathFromUtf8(name), handle);
        if (error == ENOENT) {
            bool existed = false;
            // `false` is passed in place of `existed`, so a folder that appeared since the failed
            // open is accepted here; create() passes the real value and refuses it.
            requireMadeFolder(at, platform::makeFolderIn(parent, core::pathFromUtf8(name), existed), false);
            // The folder is opened again by name, so what stands there now gets the same checks as
            // one that existed before.
            error = platform::openSubfolder(parent, core::pathFromUtf8(name), handle);
        }
        if (error == ENOTDIR) throw ToolError("extraction parent must be a real directory: " + core::pathToUtf8(at));
        if (error != 0)
            throw std::filesystem::filesystem_error("symlink_status", at,
                                                    std::error_code(error, std::generic_category()));
        // Name and handle are added together, so the stack stays consistent if a later component
        // throws and the next call can reuse what was entered.
        names_.push_back(name);
        handles_.push_back(std::move(handle));
    }
    current_ = folder;
    entered_ = true;
    // The descriptor still belongs to `handles_`: callers must not close it, and a later enter()
    // may drop it.
    return handles_.back().get();
}

void ExtractionFolders::create(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the parent is entered, so missing folders above are made on the way, while the last
    // component itself must be new.
    const int folder = enter(parent);
    bool existed = false;
    const int error = platform::makeFolderIn(folder, core::pathFromUtf8(name), existed);
    requireMadeFolder(root_ / core::pathFromUtf8(path), error, existed);
}

}  // namespace ovl::files
