#include "capture/provenance_folder.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/durable_file.h"

namespace ovl::capture {
namespace {

namespace fs = std::filesystem;

struct ProvenanceFile {
    fs::path source;
    fs::path relative;  // below provenance/
};

// Every regular file of the folder with its place under provenance/, or the walk's refusal.
// The archive directory's own tree is skipped when it lies inside the folder.
std::vector<ProvenanceFile> listProvenanceFiles(const fs::path& archiveDirectory, const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(fs::status(folder, error))) {
        throw ToolError("--provenance-dir is not a folder: " + core::pathToUtf8(folder));
    }
    const fs::path destination = archiveDirectory / "provenance";
    // When the archive is being written inside the folder itself, its own files (the copies
    // included) are not material about the drive; walking into them would copy without end.
    std::error_code canonicalError;
    const fs::path skippedTrees[] = {fs::weakly_canonical(archiveDirectory, canonicalError),
                                     fs::weakly_canonical(destination, canonicalError)};
    const bool skipKnown = !canonicalError;

    // The folder's own canonical form, taken once; a failure is reported with the first file.
    std::error_code folderError;
    const fs::path canonicalFolder = fs::weakly_canonical(folder, folderError);

    std::vector<ProvenanceFile> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& entry = it->path();
        if (fs::is_symlink(fs::symlink_status(entry, error))) {
            throw ToolError("--provenance-dir contains a link, which an archive cannot carry: " +
                            core::pathToUtf8(entry));
        }
        const fs::file_status status = fs::status(entry, error);
        if (fs::is_directory(status)) {
            std::error_code ignored;
            const fs::path canonical = fs::weakly_canonical(entry, ignored);
            for (const auto& skipped : skippedTrees) {
                if (skipKnown && !ignored && canonical == skipped) it.disable_recursion_pending();
            }
            continue;
        }
        if (!fs::is_regular_file(status)) continue;

        std::error_code placeError;
        const fs::path canonicalEntry = fs::weakly_canonical(entry, placeError);
        if (!placeError) placeError = folderError;
        if (placeError) {
            throw ToolError("cannot place " + core::pathToUtf8(entry) + " under provenance/: " + placeError.message());
        }
        const fs::path relative = canonicalEntry.lexically_relative(canonicalFolder);
        if (relative.empty() || *relative.begin() == "..") {
            throw ToolError("cannot place " + core::pathToUtf8(entry) + " under provenance/: it resolves outside " +
                            core::pathToUtf8(folder));
        }
        files.push_back({entry, relative});
    }
    if (files.empty()) throw ToolError("--provenance-dir has no files to copy: " + core::pathToUtf8(folder));
    return files;
}

}  // namespace

void checkProvenanceFolder(const fs::path& archiveDirectory, const fs::path& folder) {
    listProvenanceFiles(archiveDirectory, folder);
}

void copyProvenanceFolder(const fs::path& archiveDirectory, const fs::path& folder) {
    const fs::path destination = archiveDirectory / "provenance";
    std::error_code error;
    std::uint64_t copied = 0;
    for (const auto& [entry, relative] : listProvenanceFiles(archiveDirectory, folder)) {
        const fs::path target = destination / relative;

        // A failed status query is no proof that the target is free, but the copy below refuses
        // to overwrite anyway.
        std::error_code existsError;
        if (fs::exists(fs::symlink_status(target, existsError))) {
            throw ToolError("provenance/" + core::pathToUtf8(relative) + " already exists in the archive");
        }
        const fs::path parent = target.parent_path();
        fs::create_directories(parent, error);
        if (error) throw ToolError("cannot create " + core::pathToUtf8(parent) + ": " + error.message());
        fs::copy_file(entry, target, fs::copy_options::none, error);
        if (error) {
            throw ToolError("cannot copy " + core::pathToUtf8(entry) + " into the archive: " + error.message());
        }
        // The mode of every other file of the archive, whatever the original's: one left with
        // narrower permissions would fail a later verify, a wider one would show what the umask hides.
        fs::permissions(target, static_cast<fs::perms>(platform::fileModeAfterUmask()), fs::perm_options::replace,
                        error);
        if (error) {
            throw ToolError("cannot copy " + core::pathToUtf8(entry) + " into the archive: " + error.message());
        }
        core::flushFileToStableStorage(target);
        ++copied;
    }
    core::logInfo("Copied " + std::to_string(copied) + " provenance file(s) into provenance/");
}

void redoProvenanceCopy(const fs::path& archiveDirectory, const fs::path& folder) {
    // Checked before anything of the earlier copy goes.
    checkProvenanceFolder(archiveDirectory, folder);
    const fs::path destination = archiveDirectory / "provenance";
    std::error_code error;
    fs::remove_all(destination, error);  // links inside are removed, never followed
    if (error)
        throw ToolError("cannot remove the unfinished " + core::pathToUtf8(destination) + ": " + error.message());
    copyProvenanceFolder(archiveDirectory, folder);
}

}  // namespace ovl::capture
