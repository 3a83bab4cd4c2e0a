/*
 * Checks whether a resume running as root may follow a capture journal beyond the archive folder.
 * The outside paths are gathered first, then combined with the request to see whether anything
 * depends on the journal's word alone. Only then are the owner and mode of the folder and the
 * journal looked up, and a ToolError names the first thing refused.
 */
#include "capture/foreign_journal.h"

#include <algorithm>

#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

namespace ovl::capture {
namespace {

// Write permission for the group or for others.
constexpr unsigned kWritableByOthers = 022;

}  // namespace

// Duplicates are found by comparing text, so two spellings of one file both stay. Empty fields are
// skipped, so an empty result means that no outside path is named.
std::vector<std::string> journalOutsidePaths(const CaptureJournal& journal) {
    std::vector<std::string> paths;
    const auto add = [&paths](const std::string& path) {
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    };
    // For any other bus type the device path is left out; the caller weighs the drive through
    // driveSearch instead.
    if (journal.source.bus_type == "ImageFile") add(journal.source.device_path);
    add(journal.options.source_image);
    add(journal.options.source_map_path);
    add(journal.options.provenance_copy_pending);
    return paths;
}

void refuseLeaveFromAForeignJournal(const ResumeRequest& request, const CaptureJournal& journal, bool elevated) {
    if (!elevated) return;
    const std::filesystem::path& archiveDir = request.archiveDir;
    const std::vector<std::string> paths = journalOutsidePaths(journal);
    const bool driveSearch = journal.source.bus_type != "ImageFile" && request.driveNumber == -1;
    const std::string& signer = journal.options.signer_fingerprint;
    const bool signerFromJournal = !signer.empty() && request.signer.empty();
    // With nothing taken from the journal, the resume goes on without the status lookups, whoever
    // owns the folder.
    if (paths.empty() && !driveSearch && !signerFromJournal) return;
    const std::filesystem::path journalPath = captureJournalPath(archiveDir);
    platform::FileStatus folder;
    platform::FileStatus file;
    int error = platform::fileStatusRefusingLinks(archiveDir, folder);
    if (error != 0) throwMemberError(error, "cannot tell who may write in " + core::pathToUtf8(archiveDir));
    error = platform::fileStatusRefusingLinks(journalPath, file);
    if (error != 0) throwMemberError(error, "cannot tell who may write " + core::pathToUtf8(journalPath));
    // Root's journal in root's folder may still be open to others' writes through its own mode.
    if (folder.owner == 0 && (folder.mode & kWritableByOthers) == 0 && file.owner == 0 &&
        (file.mode & kWritableByOthers) == 0) {
        // Modes 0755 and 0644 get here when root owns both; 0775 does not, since 0775 & 022 leaves
        // 020.
        return;
    }
    const std::string onTheWordOf = " as root on the word of the capture journal " + core::pathToUtf8(journalPath) +
                                    ", which a user other than root can write (the archive folder or the journal is "
                                    "not root's alone); ";
    if (!paths.empty()) {
        throw ToolError("refusing to read " + paths.front() + onTheWordOf +
                        "resume this archive as its owner, or give the folder and its journal to root, writable by "
                        "root alone, if you trust what the journal names");
    }
    // A drive's resume needs root, so the remedy is to name the drive, or the certificate, on the
    // command line.
    if (driveSearch) {
        throw ToolError("refusing to choose the drive to read" + onTheWordOf +
                        "pass --drive N to name the drive to resume from (list-drives shows the numbers)");
    }
    // Reached only with signerFromJournal true: the early return ruled out all three being absent,
    // and the two cases above have thrown.
    throw ToolError("refusing to sign with the certificate " + signer + onTheWordOf + "pass --signer " + signer +
                    " to sign with it, or give the folder and its journal to root, writable by root alone, if you "
                    "trust what the journal names");
}

}  // namespace ovl::capture
