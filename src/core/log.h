// Human-readable log lines: "[<UTC time>] <LEVEL> <message>" on standard error, in the open
// archive's "archive.log", and as porcelain "log" events. Logging never fails a command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::core {

void logInfo(std::string_view message);
void logWarn(std::string_view message);
void logError(std::string_view message);

// The common body: levelTag is five characters ("INFO ", "WARN ", "ERROR").
void writeLogLine(std::string_view levelTag, std::string_view porcelainLevel, std::string_view message);

// Writes the line to the open archive log only, for an error that the command dispatcher reports
// on standard error and in the porcelain stream once the archive log has been closed.
void writeArchiveLogOnly(std::string_view levelTag, std::string_view message);

// A log line kept back by a thread that works ahead of the thread whose order the log follows.
struct HeldLogLine {
    std::string levelTag;
    std::string porcelainLevel;
    std::string message;
};

// While it lives, the calling thread's log lines are appended to `lines` instead of written;
// the thread that owns the log's order writes them later with writeHeldLogLines.
class HoldLogLines {
public:
    explicit HoldLogLines(std::vector<HeldLogLine>& lines);
    ~HoldLogLines();
    HoldLogLines(const HoldLogLines&) = delete;
    HoldLogLines& operator=(const HoldLogLines&) = delete;

private:
    std::vector<HeldLogLine>* previous_;
};

void writeHeldLogLines(const std::vector<HeldLogLine>& lines);

// Closes any open archive log and opens "archive.log" in the directory for appending. A link or
// anything else that is no regular file under that name throws ToolError before anything is
// written; any other failure is silent and later lines then go to standard error only.
void openArchiveLog(const std::filesystem::path& archiveDirectory);
void closeArchiveLog();

// Closes the archive log on every way out of a scope.
class ArchiveLogScope {
public:
    explicit ArchiveLogScope(const std::filesystem::path& archiveDirectory) { openArchiveLog(archiveDirectory); }
    ~ArchiveLogScope() { closeArchiveLog(); }
    ArchiveLogScope(const ArchiveLogScope&) = delete;
    ArchiveLogScope& operator=(const ArchiveLogScope&) = delete;
};

}  // namespace ovl::core
