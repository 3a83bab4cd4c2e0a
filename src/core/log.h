// Human-readable log lines: "[<UTC time>] <LEVEL> <message>" on standard error, in the open
// archive's "archive.log", and as porcelain "log" events. Logging never fails a command.
#pragma once

#include <filesystem>
#include <string_view>

namespace ovl {

void logInfo(std::string_view message);
void logWarn(std::string_view message);
void logError(std::string_view message);

// The common body: levelTag is five characters ("INFO ", "WARN ", "ERROR").
void writeLogLine(std::string_view levelTag, std::string_view porcelainLevel,
                  std::string_view message);

// Writes the line to the open archive log only, for an error that the command dispatcher reports
// on standard error and in the porcelain stream once the archive log has been closed.
void writeArchiveLogOnly(std::string_view levelTag, std::string_view message);

// Closes any open archive log and opens "archive.log" in the directory for appending. Silent
// when it cannot be opened; later lines then go to standard error only.
void openArchiveLog(const std::filesystem::path& archiveDirectory);
void closeArchiveLog();

// Closes the archive log on every way out of a scope.
class ArchiveLogScope {
public:
    explicit ArchiveLogScope(const std::filesystem::path& archiveDirectory) {
        openArchiveLog(archiveDirectory);
    }
    ~ArchiveLogScope() { closeArchiveLog(); }
    ArchiveLogScope(const ArchiveLogScope&) = delete;
    ArchiveLogScope& operator=(const ArchiveLogScope&) = delete;
};

}  // namespace ovl
