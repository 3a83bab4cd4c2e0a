// The health history: a JSON Lines file that the checking commands append one record to per
// checked archive, under an exclusive lock so that a scheduled task and a console run can share
// it. Written for a supervising application and for people; the program never reads it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovl::integrity {

inline constexpr std::int32_t kHealthPassed = 0;
inline constexpr std::int32_t kHealthFailed = 1;
inline constexpr std::int32_t kHealthCancelled = 2;

// The longest history line, line feed included.
inline constexpr std::size_t kMaxHealthHistoryLine = 1048576;

struct HealthHistoryRecord {
    std::string checked_utc;            // "%Y-%m-%dT%H:%M:%SZ"
    std::string archive_id;             // 64 hex digits
    std::filesystem::path archive_dir;  // as the command has it
    bool scheduled = true;
    std::int32_t outcome = kHealthPassed;  // 0 passed, 1 failed, 2 cancelled
    std::uint64_t files_checked = 0;
    std::uint64_t bytes_checked = 0;  // reserved; the checking commands leave it 0
    std::uint64_t duration_ms = 0;
    std::string detail;  // one line: what was verified, or the failure
};

// The record's line, line feed included. Throws ToolError for an invalid record.
std::string formatHealthHistoryLine(const HealthHistoryRecord& record);

// Validates and formats the record, with its archive folder made absolute (the history outlives
// the working folder a run started in), creates the history's folder when missing and appends the
// line under an exclusive lock. Throws ToolError; on failure the file is left as it was unless
// the write itself failed part-way.
void appendHealthHistory(const std::filesystem::path& historyFile, const HealthHistoryRecord& record);

// Refuses, before a run does its work, a history it could not append to at the end: ToolError
// "cannot write the health history <path>: <reason>", and, given the archive a run checks, a
// history inside it ("history file lies inside the archive directory: <path>"), which would be a
// file its checksum list does not know and fail the archive's next check. Writes nothing.
void requireWritableHealthHistory(const std::filesystem::path& historyFile,
                                  const std::filesystem::path& archiveDir = {});

// The second refusal of requireWritableHealthHistory alone: "history file lies inside the
// archive directory: <path>".
void refuseHistoryInsideArchive(const std::filesystem::path& historyFile, const std::filesystem::path& archiveDir);

// The history identity of an archive whose manifest cannot be read or identified: the SHA-256
// of "unreadable-archive-path-v1\n" followed by the directory's text.
std::string unreadableArchiveId(const std::filesystem::path& archiveDir);

// The record of a health or verify run, with the archive's replica ID (or the unreadable-archive
// ID) and the time since `started`, appended to the history.
void recordHealthOutcome(const std::filesystem::path& historyFile, const std::filesystem::path& archiveDir,
                         std::int32_t outcome, std::string_view detail, std::uint64_t filesChecked,
                         std::chrono::steady_clock::time_point started);

}  // namespace ovl::integrity
