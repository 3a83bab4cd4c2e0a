#include "integrity/health_history.h"

#include <optional>
#include <system_error>

#include "archive/archive_path_rules.h"
#include "archive/manifest_reader.h"
#include "archive/path_containment.h"
#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/json_escape.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "integrity/replica_identity.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::integrity {
namespace {

std::string_view outcomeName(std::int32_t outcome) {
    switch (outcome) {
        case kHealthPassed:
            return "passed";
        case kHealthFailed:
            return "failed";
        case kHealthCancelled:
            return "cancelled";
        default:
            throw ToolError("invalid scheduled health outcome");
    }
}

}  // namespace

std::string formatHealthHistoryLine(const HealthHistoryRecord& record) {
    if (record.checked_utc.empty()) throw ToolError("scheduled health record timestamp is empty");
    const std::string id = archive::normalizeSha256Hex(record.archive_id, "scheduled health archive ID");
    if (record.archive_dir.empty()) throw ToolError("scheduled health archive directory is empty");
    const std::string_view outcome = outcomeName(record.outcome);
    std::string line = "{\"schema\":1,\"checked_utc\":" + core::jsonQuoted(record.checked_utc) + ",\"archive_id\":\"" +
                       id + "\",\"archive_dir\":" + core::jsonQuoted(core::pathToUtf8(record.archive_dir)) +
                       ",\"scheduled\":" + (record.scheduled ? "true" : "false") + ",\"outcome\":\"" +
                       std::string(outcome) + "\",\"files_checked\":" + std::to_string(record.files_checked) +
                       ",\"bytes_checked\":" + std::to_string(record.bytes_checked) +
                       ",\"duration_ms\":" + std::to_string(record.duration_ms) +
                       ",\"detail\":" + core::jsonQuoted(record.detail) + "}\n";
    if (line.size() > kMaxHealthHistoryLine) throw ToolError("scheduled health record is too large");
    return line;
}

void appendHealthHistory(const std::filesystem::path& historyFile, const HealthHistoryRecord& record) {
    // The history outlives the working folder a run was started in: it names the archive absolute.
    HealthHistoryRecord anchored = record;
    anchored.archive_dir = core::absolutePathOrGiven(record.archive_dir);
    const std::string line = formatHealthHistoryLine(anchored);
    // A record inside an archive folder would be a file that archive's checksum list does not know.
    core::refuseOutputInsideArchive(historyFile, "--history");
    // The history's missing folders are made below the descriptor of the one above them, and the
    // record is appended below the new folder's own.
    const std::filesystem::path parent = historyFile.parent_path();
    std::optional<core::OutputFolder> folder;
    if (!parent.empty())
        folder.emplace(parent, core::OutputFolder::Existing::followed, "--history", platform::kSharedFolderMode);
    // Whoever the umask lets write may add records too: a group's share keeps one history.
    core::appendFileLocked(historyFile, line, "scheduled health history " + core::pathToUtf8(historyFile),
                           platform::kSharedFileMode);
}

void refuseHistoryInsideArchive(const std::filesystem::path& historyFile, const std::filesystem::path& archiveDir) {
    if (archive::liesWithin(historyFile, archiveDir)) {
        throw ToolError("history file lies inside the archive directory: " + core::pathToUtf8(historyFile));
    }
}

void requireWritableHealthHistory(const std::filesystem::path& historyFile, const std::filesystem::path& archiveDir) {
    const std::string shown = core::pathToUtf8(historyFile);
    // Checked after the reasons the history could not be written at all, which name the path's
    // own fault.
    const auto refuseInsideArchive = [&] {
        if (!archiveDir.empty()) refuseHistoryInsideArchive(historyFile, archiveDir);
    };
    const auto refuse = [&shown](const std::string& reason) {
        throw ToolError("cannot write the health history " + shown + ": " + reason);
    };
    const auto reasonOf = [](int error) {
        return error == platform::notRegularFile ? std::string("it is not a regular file")
                                                 : std::generic_category().message(error);
    };
    // Something stands there, a link included: nothing is followed to learn it.
    const auto present = [](const std::filesystem::path& path) {
        platform::FileStatus status;
        return platform::fileStatus(path, status) == 0 && status.kind != platform::FileStatus::Kind::missing;
    };
    try {
        if (present(historyFile)) {
            // The record is never written through a link at the history's name; the open would
            // only say "Too many levels of symbolic links".
            platform::FileStatus status;
            if (platform::fileStatus(historyFile, status) == 0 && status.kind == platform::FileStatus::Kind::link) {
                refuse("it is a symbolic link");
            }
            if (status.kind == platform::FileStatus::Kind::folder) refuse("it is a folder");
            // Opened as the record will be, so that every reason it would fail for shows now.
            platform::FileHandle file;
            bool created = false;
            const int openError = platform::openForAppend(historyFile, file, created);
            if (openError != 0) refuse(reasonOf(openError));
            refuseInsideArchive();
            return;
        }
    } catch (const platform::RefusedFileError& refusal) {
        refuse(refusal.what());
    }
    // Nothing is made before there is a record to write: the folders that are missing, the
    // record makes; the nearest that exists must let this run make them.
    std::filesystem::path folder = historyFile.parent_path();
    while (!folder.empty() && !present(folder)) folder = folder.parent_path();
    if (folder.empty()) folder = ".";
    platform::FileStatus folderStatus;
    if (platform::fileStatusFollowingLinks(folder, folderStatus) != 0 ||
        folderStatus.kind != platform::FileStatus::Kind::folder) {
        refuse(core::pathToUtf8(folder) + " is not a folder");
    }
    const int accessError = platform::checkFolderWritable(folder);
    if (accessError != 0) refuse(reasonOf(accessError));
    refuseInsideArchive();
}

std::string unreadableArchiveId(const std::filesystem::path& archiveDir) {
    const std::string text = "unreadable-archive-path-v1\n" + core::pathToUtf8(archiveDir);
    return core::sha256Hex(text.data(), text.size());
}

void recordHealthOutcome(const std::filesystem::path& historyFile, const std::filesystem::path& archiveDir,
                         std::int32_t outcome, std::string_view detail, std::uint64_t filesChecked,
                         std::chrono::steady_clock::time_point started) {
    HealthHistoryRecord record;
    record.checked_utc = core::utcTimestampNow();
    record.archive_dir = archiveDir;
    record.scheduled = false;
    record.outcome = outcome;
    record.detail = std::string(detail);
    record.files_checked = filesChecked;
    try {
        record.archive_id = replicaCompatibilityId(archive::readManifest(archiveDir));
    } catch (const ToolError&) {
        record.archive_id = unreadableArchiveId(core::absolutePathOrGiven(archiveDir));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    record.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    appendHealthHistory(historyFile, record);
}

}  // namespace ovl::integrity
