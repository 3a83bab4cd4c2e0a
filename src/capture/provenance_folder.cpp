#include "capture/provenance_folder.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/file_hash.h"
#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "capture/journal/journal_record_rules.h"
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/toml_escape.h"
#include "core/written_files.h"
#include "platform/durable_file.h"
#include "platform/file_read.h"
#include "platform/folder_boundary.h"
#include "platform/link_count.h"
#include "platform/refused_file.h"

namespace ovl::capture {
namespace {

// The piece of a file copied at once.
constexpr std::size_t kCopyBlockBytes = std::size_t{1} << 20;
// A journal entry of a copied file beside its quoted path: the header, the keys, the size, the
// digest, the line ends.
constexpr std::uint64_t kRecordEntryBytes = 160;

struct ProvenanceFile {
    std::filesystem::path source;    // as the user would name it: the folder given, then `relative`
    std::filesystem::path relative;  // below the folder, and below provenance/
};

// The user's folder, opened once (a link the user typed is followed): it is listed, and every
// file it lists is read, through this descriptor, so that a file or a folder swapped for a link
// after the listing leads nowhere else.
struct OpenedFolder {
    std::filesystem::path given;
    platform::FileHandle handle;
    // The folder as the descriptor holds it, whatever the given name leads to now.
    std::filesystem::path held() const { return "/proc/self/fd/" + std::to_string(handle.get()); }
};

OpenedFolder openProvenanceFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::status(folder, error))) {
        throw ToolError("--provenance-dir is not a folder: " + core::pathToUtf8(folder));
    }
    OpenedFolder opened{folder, {}};
    const int openError = platform::openFolder(folder, opened.handle);
    if (openError != 0) {
        throw ToolError("cannot read " + core::pathToUtf8(folder) +
                        " in --provenance-dir: " + std::generic_category().message(openError));
    }
    return opened;
}

// A listed file, opened below the folder's descriptor with no link on its way: one found there
// now is refused as one found by the listing is. A file with a second name is refused too: the
// folder's owner may have linked a file of someone else's into it, which root would then copy
// into the archive for anyone to read.
int openListedFile(const OpenedFolder& folder, const std::filesystem::path& relative, platform::FileHandle& out) {
    const std::string shown = core::pathToUtf8(folder.given / relative);
    int error = platform::openBelowOpenFolder(folder.handle.get(), relative, out);
    if (error == ELOOP || error == EXDEV) {
        throw ToolError("--provenance-dir contains a link, which an archive cannot carry: " + shown);
    }
    std::uint64_t links = 0;
    if (error == 0) error = platform::openLinkCount(out.get(), links);
    if (error == 0 && links > 1) throw ToolError("provenance file has more than one link: " + shown);
    return error;
}

// Every regular file of the folder with its place under provenance/, or the walk's refusal.
// The archive directory's own tree is skipped when it lies inside the folder.
[[noreturn]] void refuseUnreadable(const std::filesystem::path& path, int error) {
    throw ToolError("cannot read " + core::pathToUtf8(path) +
                    " in --provenance-dir: " + std::generic_category().message(error));
}

std::vector<ProvenanceFile> listProvenanceFiles(const std::filesystem::path& archiveDirectory,
                                                const OpenedFolder& opened) {
    std::error_code error;
    const std::filesystem::path folder = opened.held();
    // What the user sees in a message: the folder as given, and the place below it.
    const auto shownPath = [&opened, &folder](const std::filesystem::path& entry) {
        const std::filesystem::path below = entry.lexically_relative(folder);
        return below == "." ? opened.given : opened.given / below;
    };
    const auto shown = [&shownPath](const std::filesystem::path& entry) { return core::pathToUtf8(shownPath(entry)); };
    const std::filesystem::path destination = archiveDirectory / "provenance";
    // When the archive is being written inside the folder itself, its own files (the copies
    // included) are not material about the drive; walking into them would copy without end.
    // Below the archive folder itself the names are taken as they are: nothing planted in it is followed.
    std::error_code canonicalError;
    const std::filesystem::path canonicalArchive = std::filesystem::weakly_canonical(archiveDirectory, canonicalError);
    const std::filesystem::path skippedTrees[] = {canonicalArchive, canonicalArchive / destination.filename()};
    const bool skipKnown = !canonicalError;

    // The folder's own canonical form, taken once; a failure is reported with the first file.
    std::error_code folderError;
    const std::filesystem::path canonicalFolder = std::filesystem::weakly_canonical(folder, folderError);

    std::vector<ProvenanceFile> files;
    // A folder of it that cannot be listed is refused like a file that cannot be read: the copy
    // would miss what it holds.
    std::filesystem::path listing = folder;
    std::error_code walkError;
    const std::filesystem::recursive_directory_iterator end;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, walkError); !walkError && it != end;
         listing = it->path(), it.increment(walkError)) {
        const std::filesystem::path& entry = it->path();
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(entry, error))) {
            throw ToolError("--provenance-dir contains a link, which an archive cannot carry: " + shown(entry));
        }
        const std::filesystem::file_status status = std::filesystem::status(entry, error);
        if (std::filesystem::is_directory(status)) {
            std::error_code ignored;
            const std::filesystem::path canonical = std::filesystem::weakly_canonical(entry, ignored);
            for (const auto& skipped : skippedTrees) {
                if (skipKnown && !ignored && canonical == skipped) it.disable_recursion_pending();
            }
            continue;
        }
        if (!std::filesystem::is_regular_file(status)) continue;

        std::error_code placeError;
        const std::filesystem::path canonicalEntry = std::filesystem::weakly_canonical(entry, placeError);
        if (!placeError) placeError = folderError;
        if (placeError) {
            throw ToolError("cannot place " + shown(entry) + " under provenance/: " + placeError.message());
        }
        const std::filesystem::path relative = canonicalEntry.lexically_relative(canonicalFolder);
        if (relative.empty() || *relative.begin() == "..") {
            throw ToolError("cannot place " + shown(entry) + " under provenance/: it resolves outside " +
                            core::pathToUtf8(opened.given));
        }
        // The archive's list cannot hold such a name: refused here, before the capture writes
        // anything, rather than when the list is made at its end.
        if (core::pathToUtf8(relative).find_first_of("\r\n") != std::string::npos) {
            throw ToolError("cannot list a file whose name holds a line break: " + shown(entry));
        }
        files.push_back({opened.given / relative, relative});
    }
    if (walkError) refuseUnreadable(shownPath(listing), walkError.value());
    if (files.empty()) throw ToolError("--provenance-dir has no files to copy: " + core::pathToUtf8(opened.given));
    return files;
}

// The folders of `relative` below `base`, `base` included, each made when missing.
// A new one is the archive's owner's, as its files are.
int makeFoldersBelow(const std::filesystem::path& base, const std::filesystem::path& relative) {
    std::filesystem::path folder = base;
    const auto make = [&folder] {
        bool existed = false;
        const int error = platform::makeFolder(folder, existed);
        return error != 0 || existed ? error : core::inheritNewFolderOwnership(folder);
    };
    int error = make();
    for (auto part = relative.begin(); error == 0 && part != relative.end(); ++part) {
        folder /= *part;
        error = make();
    }
    return error;
}

// One file of the user's folder into a new file of the archive, which gets the mode of every
// other file there whatever the original's: one left with narrower permissions would fail a
// later verify, a wider one would show what the umask hides. Returns the size and SHA-256 of
// the bytes written.
std::pair<std::uint64_t, std::string> copyFileInto(const OpenedFolder& folder, const ProvenanceFile& file,
                                                   const std::filesystem::path& target) {
    const std::string what = "cannot copy " + core::pathToUtf8(file.source) + " into the archive";
    platform::FileHandle in;
    int error = openListedFile(folder, file.relative, in);
    if (error != 0) throwMemberError(error, what);
    platform::FileHandle out;
    error = platform::createExclusive(target, out);  // never over anything standing there
    if (error == 0) error = core::inheritNewFileOwnership(target, out.get());
    if (error != 0) throwMemberError(error, what);
    std::vector<unsigned char> buffer(kCopyBlockBytes);
    core::Sha256 digest;
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t got = 0;
        error = platform::readAt(in.get(), offset, buffer.data(), buffer.size(), got);
        if (error == 0 && got != 0) error = platform::writeAll(out.get(), buffer.data(), got, got);
        if (error == platform::zeroByteWrite) error = EIO;
        if (error != 0) throwMemberError(error, what);
        digest.update(buffer.data(), got);
        offset += got;
        if (got < buffer.size()) break;
    }
    core::noteWrittenFile(target, out.get());
    error = out.close();
    if (error != 0) throwMemberError(error, what);
    return {offset, digest.finishHex()};
}

// Whether the file at `path` is the copy `record` describes, read through the descriptor it is
// then noted by: the same node before and after the read, the recorded size and SHA-256.
bool isRecordedCopy(const std::filesystem::path& path, const CaptureProvenanceFile& record, platform::FileHandle& in) {
    try {
        if (platform::openForReading(path, in) != 0) return false;
    } catch (const platform::RefusedFileError&) {
        return false;  // a link or anything but a regular file: not the copy
    }
    platform::FileStatus before;
    // A folder opens for reading too: one put at the name, even of the recorded size, is not the copy.
    if (platform::openFileStatus(in.get(), before) != 0 || before.kind != platform::FileStatus::Kind::regular ||
        before.size != record.size) {
        return false;
    }
    const std::optional<std::string> digest = archive::sha256OpenFileWithin(in.get(), path, record.size);
    platform::FileStatus after;
    if (!digest || *digest != record.sha256 || platform::openFileStatus(in.get(), after) != 0) return false;
    return after.device == before.device && after.node == before.node && after.changed == before.changed &&
           after.size == record.size;
}

// The folder or file with everything in it; a link is removed itself, never followed.
int removeTree(const std::filesystem::path& path) {
    platform::FileStatus status;
    int error = platform::fileStatus(path, status);
    if (error != 0 || status.kind == platform::FileStatus::Kind::missing) return error;
    if (status.kind != platform::FileStatus::Kind::folder) return platform::removeFile(path);
    std::vector<std::string> names;
    error = platform::listFolder(path, names);
    for (auto name = names.begin(); error == 0 && name != names.end(); ++name) error = removeTree(path / *name);
    return error != 0 ? error : platform::removeFolder(path);
}

}  // namespace

void checkProvenanceFolder(const std::filesystem::path& archiveDirectory, const std::filesystem::path& folder) {
    // Every file is opened once: one the capture cannot read would otherwise stop it only after
    // the archive directory exists.
    const OpenedFolder opened = openProvenanceFolder(folder);
    for (const ProvenanceFile& file : listProvenanceFiles(archiveDirectory, opened)) {
        platform::FileHandle handle;
        const int error = openListedFile(opened, file.relative, handle);
        if (error != 0) refuseUnreadable(file.source, error);
    }
}

std::vector<CaptureProvenanceFile> copyProvenanceFolder(const std::filesystem::path& archiveDirectory,
                                                        const std::filesystem::path& folder,
                                                        std::uint64_t recordBudget) {
    const std::filesystem::path destination = archiveDirectory / "provenance";
    std::uint64_t copied = 0;
    std::vector<CaptureProvenanceFile> records;
    const OpenedFolder opened = openProvenanceFolder(folder);
    for (const ProvenanceFile& file : listProvenanceFiles(archiveDirectory, opened)) {
        const std::filesystem::path& relative = file.relative;
        const std::filesystem::path target = destination / relative;

        // A failed status query is no proof that the target is free, but the copy below refuses
        // to overwrite anyway.
        platform::FileStatus status;
        const int statusError = platform::fileStatus(target, status);
        if (statusError == 0 && status.kind != platform::FileStatus::Kind::missing) {
            throw ToolError("provenance/" + core::pathToUtf8(relative) + " already exists in the archive");
        }
        const std::filesystem::path parent = target.parent_path();
        const int error = makeFoldersBelow(destination, relative.parent_path());
        if (error != 0) throwMemberError(error, "cannot create " + core::pathToUtf8(parent));
        auto [size, sha256] = copyFileInto(opened, file, target);
        core::flushFileToStableStorage(target);
        ++copied;
        // A name the journal cannot hold, or one past the record's budget, is left out of the
        // record: a resume then leaves that file to the list's own rule, as it would without one.
        std::string recorded = core::pathToUtf8(relative);
        const std::uint64_t recordBytes = core::toml::quote(recorded).size() + kRecordEntryBytes;
        if (isRecordableProvenancePath(recorded) && recordBytes <= recordBudget) {
            recordBudget -= recordBytes;
            records.push_back({std::move(recorded), size, std::move(sha256)});
        }
    }
    core::logInfo("Copied " + std::to_string(copied) + " provenance file(s) into provenance/");
    return records;
}

std::vector<CaptureProvenanceFile> redoProvenanceCopy(const std::filesystem::path& archiveDirectory,
                                                      const std::filesystem::path& folder) {
    // Checked before anything of the earlier copy goes.
    checkProvenanceFolder(archiveDirectory, folder);
    const std::filesystem::path destination = archiveDirectory / "provenance";
    const int error = removeTree(destination);
    if (error != 0) throwMemberError(error, "cannot remove the unfinished " + core::pathToUtf8(destination));
    return copyProvenanceFolder(archiveDirectory, folder);
}

void claimCopiedProvenance(const std::filesystem::path& archiveDirectory,
                           const std::vector<CaptureProvenanceFile>& copied) {
    const std::filesystem::path destination = archiveDirectory / "provenance";
    for (const CaptureProvenanceFile& record : copied) {
        const std::filesystem::path path = destination / core::pathFromUtf8(record.path);
        platform::FileHandle in;
        if (isRecordedCopy(path, record, in)) core::noteWrittenFile(path, in.get());
    }
}

}  // namespace ovl::capture
