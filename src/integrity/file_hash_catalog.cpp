#include "integrity/file_hash_catalog.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive_file_walk.h"
#include "archive/checksum_list_text.h"
#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/control.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/written_files.h"
#include "integrity/archive_file_catalog.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity {
namespace {

constexpr std::string_view kCatalogName = "files.sha256";
constexpr std::string_view kSkippedName = "files.skipped.txt";

// A skipped entry stays on its line even when the name it quotes holds a line break, and the
// report stays text when the name is not UTF-8.
std::string oneLine(std::string_view text) {
    const bool utf8 = core::isValidUtf8(text);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F || (!utf8 && byte >= 0x80)) {
            out += "\\x" + core::hexEncode(&byte, 1);
        } else {
            out += c;
        }
    }
    return out;
}

struct CatalogFile {
    std::filesystem::path path;
    std::string relative;
};

// Canonical as far as the path exists, else absolute, then canonical once more.
bool resolvedPath(const std::filesystem::path& path, std::filesystem::path& out) {
    std::error_code error;
    std::filesystem::path first = std::filesystem::weakly_canonical(path, error);
    if (error) {
        error.clear();
        first = std::filesystem::absolute(path, error);
        if (error) return false;
    }
    out = std::filesystem::weakly_canonical(first, error);
    return !error;
}

// The tree is walked through `root`, the folder's own descriptor (/proc/self/fd/N), and every
// path a message shows is named below `shownRoot`, as the user gave it.
class CatalogWalk {
public:
    CatalogWalk(std::filesystem::path root, std::filesystem::path shownRoot, std::filesystem::path canonicalRoot)
        : root_(std::move(root)), shownRoot_(std::move(shownRoot)), base_(std::move(canonicalRoot)) {}

    void run() {
        std::vector<std::filesystem::path> folders{root_};
        while (!folders.empty()) {
            const std::filesystem::path folder = std::move(folders.back());
            folders.pop_back();
            listFolder(folder, folders);
        }
    }

    // The files in the byte order of their paths, less those whose path the list cannot hold
    // (its reader would refuse the whole list), which are recorded as skipped.
    std::vector<CatalogFile> listableFiles() {
        std::stable_sort(files_.begin(), files_.end(),
                         [](const CatalogFile& a, const CatalogFile& b) { return a.relative < b.relative; });
        std::vector<CatalogFile> listed;
        listed.reserve(files_.size());
        std::unordered_set<std::u16string> keys;
        for (CatalogFile& file : files_) {
            const std::string fault = fileHashListPathFault(file.relative, keys);
            if (fault.empty()) {
                listed.push_back(std::move(file));
            } else {
                skip("not listed (" + fault + "): " + core::pathToUtf8(shownRoot_ / file.relative));
            }
        }
        return listed;
    }

    const std::vector<std::string>& skipped() const { return skipped_; }

private:
    std::string shown(const std::filesystem::path& path) const {
        const std::filesystem::path below = path.lexically_relative(root_);
        return core::pathToUtf8(below == "." ? shownRoot_ : shownRoot_ / below);
    }

    void skip(std::string entry) {
        core::logWarn("skipping filesystem entry: " + entry);
        skipped_.push_back(std::move(entry));
    }

    void listFolder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& folders) {
        std::error_code error;
        std::filesystem::directory_iterator listing(folder, error);
        if (error) {
            if (folder == root_) {
                throw ToolError("failed to enumerate mounted root " + shown(root_) + ": " + error.message());
            }
            skip("enumeration error: " + error.message());
            return;
        }
        std::vector<std::filesystem::path> subfolders;
        for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
            if (error) break;
            visit(*listing, subfolders);
        }
        if (error) skip("enumeration error: " + error.message());
        // Visited in reverse from the stack, so the walk meets folders in listing order.
        folders.insert(folders.end(), subfolders.rbegin(), subfolders.rend());
    }

    void visit(const std::filesystem::directory_entry& entry, std::vector<std::filesystem::path>& subfolders) {
        std::error_code error;
        const std::filesystem::file_status own = entry.symlink_status(error);
        if (!error && std::filesystem::is_directory(own)) {
            subfolders.push_back(entry.path());
            return;
        }
        const std::filesystem::file_status status = entry.status(error);
        if (error) {
            // A link whose target is missing is not a file; it is passed over.
            if (error == std::errc::no_such_file_or_directory && std::filesystem::is_symlink(own)) return;
            skip("stat error for " + shown(entry.path()) + ": " + error.message());
            return;
        }
        if (!std::filesystem::is_regular_file(status)) return;
        const std::filesystem::path canonical = std::filesystem::canonical(entry.path(), error);
        if (error) {
            throw ToolError("failed to compute relative path for " + shown(entry.path()) + ": " + error.message());
        }
        const std::filesystem::path relative = canonical.lexically_relative(base_);
        if (!archive::staysInside(relative)) {
            // An absolute link on a mounted volume points into this system, not into the volume.
            skip("link leads outside the mounted root: " + shown(entry.path()));
            return;
        }
        std::string text = relative.generic_string();
        if (text.find_first_of("\r\n") != std::string::npos) {
            skip("name holds a line break: " + shown(entry.path()));
            return;
        }
        if (!seen_.insert(text).second) return;
        files_.push_back({shownRoot_ / relative, std::move(text)});
    }

    std::filesystem::path root_;
    std::filesystem::path shownRoot_;
    std::filesystem::path base_;
    std::vector<CatalogFile> files_;
    std::vector<std::string> skipped_;
    std::unordered_set<std::string> seen_;
};

}  // namespace

std::filesystem::path requireMountedRoot(const std::filesystem::path& mountedRoot,
                                         const std::filesystem::path& archiveDir) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::status(mountedRoot, error)) || error) {
        throw ToolError("mounted root is not a directory: " + core::pathToUtf8(mountedRoot));
    }
    std::filesystem::path root;
    std::filesystem::path archive;
    if (resolvedPath(mountedRoot, root) && resolvedPath(archiveDir, archive)) {
        const std::filesystem::path inside = archive.lexically_relative(root);
        if (!inside.empty() && archive::staysInside(inside)) {
            throw ToolError("archive directory must not be inside mounted root when writing files.sha256");
        }
    }
    std::filesystem::path canonicalRoot = std::filesystem::canonical(mountedRoot, error);
    // A root this run may not list fails here, not half-way through the walk.
    if (!error) {
        const std::filesystem::directory_iterator listing(canonicalRoot, error);
    }
    if (error) {
        throw ToolError("failed to enumerate mounted root " + core::pathToUtf8(mountedRoot) + ": " + error.message());
    }
    return canonicalRoot;
}

std::uint64_t indexMountedFiles(const std::filesystem::path& mountedRoot, const std::filesystem::path& archiveDir,
                                const FileIndexProgress& progress) {
    // Checked again: the root may have changed since the caller checked it.
    const std::filesystem::path canonicalRoot = requireMountedRoot(mountedRoot, archiveDir);
    {
        // Any kind of entry counts, a dangling link included.
        platform::FileStatus manifest;
        const int manifestError = platform::fileStatus(archiveDir / "manifest.toml", manifest);
        if (manifestError != 0 || manifest.kind == platform::FileStatus::Kind::missing) {
            throw ToolError("archive directory lacks manifest.toml: " + core::pathToUtf8(archiveDir));
        }
    }

    // The root is opened once; it is listed, and each file it lists is hashed, through that
    // descriptor, by the link-free path the listing found, so that a folder swapped for a link
    // after the listing leads to no file outside it.
    platform::FileHandle root;
    int rootError = platform::openFolder(mountedRoot, root);
    std::error_code error;
    const std::filesystem::path held = "/proc/self/fd/" + std::to_string(root.get());
    const std::filesystem::path heldCanonical = rootError == 0 ? std::filesystem::canonical(held, error) : held;
    if (rootError == 0 && error) rootError = error.value();
    if (rootError != 0 || heldCanonical != canonicalRoot) {
        throw ToolError(
            "failed to enumerate mounted root " + core::pathToUtf8(mountedRoot) + ": " +
            (rootError != 0 ? std::generic_category().message(rootError) : "it changed while it was opened"));
    }
    CatalogWalk walk(held, mountedRoot, canonicalRoot);
    walk.run();
    const std::vector<CatalogFile> files = walk.listableFiles();

    std::string catalog;
    catalog.reserve(files.size() * 100);
    const std::uint64_t total = files.size();
    std::uint64_t hashed = 0;
    for (const auto& file : files) {
        core::throwIfCancelled("file indexing");
        platform::FileHandle opened;
        if (platform::openBelowOpenFolder(root.get(), file.relative, opened) != 0) {
            throw ToolError("failed to open for hashing: " + core::pathToUtf8(file.path));
        }
        archive::appendChecksumLine(catalog, archive::sha256OpenFile(opened.get(), file.path), file.relative);
        ++hashed;
        if (progress) progress(hashed, total);
    }

    core::writeStringAtomically(archiveDir / kCatalogName, catalog, kCatalogName);
    const std::filesystem::path skippedPath = archiveDir / kSkippedName;
    if (walk.skipped().empty()) {
        const int removed = platform::removeFile(skippedPath);
        core::forgetWrittenFile(skippedPath);
        if (removed != 0) {
            throw ToolError("failed to remove stale files.skipped.txt: " + std::generic_category().message(removed));
        }
    } else {
        std::string text =
            "Some mounted filesystem entries were not indexed.\nfiles.sha256 is a partial file-level index.\n\n";
        for (const auto& entry : walk.skipped()) text += oneLine(entry) + "\n";
        core::writeStringAtomically(skippedPath, text, kSkippedName);
    }
    return total;
}

}  // namespace ovl::integrity
