/*
 * Undoes whatever an interrupted capture left beyond its committed chunks. Control runs in a fixed
 * order: validate the journal, compare the committed chunks with the disk, delete the files of the
 * active transaction, sweep by name pattern if asked, then save. Both deletion steps go through
 * removeCaptureArtifact, which vets the name and adds it to one shared list. The caller's journal
 * object is changed in place, so it must not be used as a record of the old transaction
 * afterwards.
 */
#include "capture/journal/journal_reconciliation.h"

#include <unordered_set>

#include "base/tool_error.h"
#include "capture/archive_folder/archive_member.h"
#include "capture/journal/journal_validation.h"
#include "capture/journal/journal_writer.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/written_files.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"

namespace ovl::capture {
namespace {

constexpr std::string_view kJournalTemporaryPrefix = "capture-state.toml.tmp.";

}  // namespace

// Also used by journal validation to vet a transaction's final name. With base "disk",
// "disk.part0001" and "disk.part0001.partial" match, while "disk.part001" fails for having three
// digits.
bool isChunkPartName(std::string_view name, std::string_view base) {
    const std::string prefix = std::string(base) + ".part";
    if (name.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = name.substr(prefix.size());
    constexpr std::string_view kPartial = ".partial";
    // The suffix has 8 characters, so 9 asks for at least one character before it; the digit test
    // below still demands four.
    if (rest.size() >= 9 && rest.substr(rest.size() - kPartial.size()) == kPartial) {
        rest.remove_suffix(kPartial.size());
    }
    return rest.size() >= 4 && core::isDecimalDigits(rest);
}

void removeCaptureArtifact(const std::filesystem::path& archiveDir, std::string_view name,
                           std::vector<std::string>& removed) {
    // The check comes before the path is built, so a name with a separator or ".." cannot lead the
    // deletion out of the archive directory.
    if (!isSafeArchiveFileName(name)) throw ToolError("refusing to remove unsafe capture artifact name");
    const std::filesystem::path path = archiveDir / std::filesystem::path(std::string(name));
    const std::string what = "failed to remove incomplete capture artifact " + std::string(name);
    platform::FileStatus status;
    int error = platform::fileStatus(path, status);
    if (error == 0 && status.kind == platform::FileStatus::Kind::missing) return;
    // A link standing under the name is removed itself; nothing it points to is touched.
    if (error == 0)
        error = status.kind == platform::FileStatus::Kind::folder ? platform::removeFolder(path)
                                                                  : platform::removeFile(path);
    // A failed deletion throws here, before the name is listed, so the list holds only files that
    // are really gone.
    if (error != 0) throwMemberError(error, what);
    core::forgetWrittenFile(path);
    removed.emplace_back(name);
}

std::unordered_set<std::string> checkCommittedChunks(const std::filesystem::path& archiveDir,
                                                     const CaptureJournal& journal) {
    // Validation comes first because the loop joins journal file names to the directory, and it
    // has already refused names that are not plain file names.
    validateCaptureJournal(journal);
    std::unordered_set<std::string> committed;
    for (const archive::ChunkRecord& chunk : journal.chunks) {
        const std::filesystem::path path = archiveDir / std::filesystem::path(chunk.filename);
        platform::FileStatus status;
        const int error = platform::fileStatusRefusingLinks(path, status);
        if (error != 0 || status.kind != platform::FileStatus::Kind::regular) {
            throw ToolError("committed capture chunk is missing: " + chunk.filename);
        }
        // Only the size is compared; the recorded SHA-256 is not recomputed here, so changed
        // content of equal length passes.
        if (status.size != chunk.compressed_size) {
            throw ToolError("committed capture chunk size differs: " + chunk.filename);
        }
        committed.insert(chunk.filename);
    }
    return committed;
}

std::vector<std::string> reconcileCaptureJournal(const std::filesystem::path& archiveDir, CaptureJournal& journal,
                                                 bool sweepStaleFiles) {
    // Every committed chunk is checked before anything is deleted, so a refused resume leaves
    // the directory as it found it.
    const std::unordered_set<std::string> committed = checkCommittedChunks(archiveDir, journal);

    std::vector<std::string> removed;
    bool changed = false;
    CaptureTransaction& t = journal.transaction;
    if (t.active) {
        removeCaptureArtifact(archiveDir, t.partial_filename, removed);
        // Renamed to its final name but never recorded as committed: disposable too.
        if (committed.count(t.final_filename) == 0) {
            removeCaptureArtifact(archiveDir, t.final_filename, removed);
        }
        // The whole record is reset, not just the flag, because validation refuses an inactive
        // transaction that still carries names or offsets.
        t = CaptureTransaction{};
        changed = true;
    }

    if (sweepStaleFiles) {
        std::vector<std::string> names;
        const int listError = platform::listFolder(archiveDir, names);
        if (listError != 0) throwMemberError(listError, "failed to enumerate capture directory");
        std::vector<std::string> stale;
        for (const std::string& name : names) {
            platform::FileStatus status;
            // An entry whose status cannot be read, or that is a folder or a link, is passed over
            // instead of stopping the resume.
            if (platform::fileStatus(archiveDir / name, status) != 0 ||
                status.kind != platform::FileStatus::Kind::regular)
                continue;
            // Committed chunks match the part pattern too, so this test is what keeps the sweep
            // from deleting them.
            if (committed.count(name) != 0) continue;
            if (isChunkPartName(name, journal.options.image_base_name) || name.rfind(kJournalTemporaryPrefix, 0) == 0) {
                stale.push_back(name);
            }
        }
        for (const std::string& name : stale) removeCaptureArtifact(archiveDir, name, removed);
    }

    // Saving comes after the deletions: if a run stops before this point, the stored journal still
    // names the transaction, and the next run repeats the rollback, skipping files already
    // missing. A sweep alone changes nothing in the journal and needs no save.
    if (changed) {
        journal.updated_utc = core::utcTimestampNow();
        saveCaptureJournal(archiveDir, journal);
    }
    return removed;
}

}  // namespace ovl::capture
