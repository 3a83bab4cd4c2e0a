#include "core/log.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/tool_error.h"
#include "core/console_output.h"
#include "core/handed_folder_names.h"
#include "core/inherited_ownership.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/append_file.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"
#include "platform/refused_file.h"

namespace ovl::core {
namespace {

// The one archive log of the process, or none.
platform::AppendFile& archiveLog() {
    static platform::AppendFile file;
    return file;
}

// "[<UTC time>] <LEVEL> <message>" and a line feed; a NUL byte inside the message ends the text,
// and its control characters are escaped: a path holding a line feed cannot add a line of its own.
std::string logLineText(std::string_view levelTag, std::string_view& message) {
    const std::size_t nul = message.find('\0');
    if (nul != std::string_view::npos) message = message.substr(0, nul);

    std::string line;
    line.reserve(message.size() + 32);
    line += '[';
    line += utcTimestampNow();
    line += "] ";
    line += levelTag;
    line += ' ';
    line += escapeControlCharacters(message);
    line += '\n';
    return line;
}

// Where the calling thread's lines are kept back, or null when it writes them.
thread_local std::vector<HeldLogLine>* heldLines = nullptr;

}  // namespace

HoldLogLines::HoldLogLines(std::vector<HeldLogLine>& lines) : previous_(heldLines) { heldLines = &lines; }

HoldLogLines::~HoldLogLines() { heldLines = previous_; }

void writeHeldLogLines(const std::vector<HeldLogLine>& lines) {
    for (const HeldLogLine& line : lines) writeLogLine(line.levelTag, line.porcelainLevel, line.message);
}

void writeLogLine(std::string_view levelTag, std::string_view porcelainLevel, std::string_view message) {
    if (heldLines != nullptr) {
        heldLines->push_back({std::string(levelTag), std::string(porcelainLevel), std::string(message)});
        return;
    }
    // A folder this process was handed open is shown by its name, not by its descriptor's path.
    const std::string shown = showHandedFolderNames(message);
    std::string_view text = shown;
    const std::string line = logLineText(levelTag, text);
    writeStandardError(line);
    if (archiveLog().isOpen()) archiveLog().append(line);
    // The event carries the same text as the line: cut at a NUL byte.
    emitLog(porcelainLevel, text);
}

void writeArchiveLogOnly(std::string_view levelTag, std::string_view message) {
    const std::string shown = showHandedFolderNames(message);
    std::string_view text = shown;
    if (archiveLog().isOpen()) archiveLog().append(logLineText(levelTag, text));
}

void logInfo(std::string_view message) { writeLogLine("INFO ", "info", message); }
void logWarn(std::string_view message) { writeLogLine("WARN ", "warn", message); }
void logError(std::string_view message) { writeLogLine("ERROR", "error", message); }

namespace {

// A log that is itself a link is refused in words of its own, inside an archive's boundary and
// outside one alike.
void refuseLinkedLog(const std::filesystem::path& path) {
    platform::FileStatus status;
    if (platform::fileStatus(path, status) == 0 && status.kind == platform::FileStatus::Kind::link) {
        throw ToolError("archive log " + pathToUtf8(path) + " is a symbolic link; refusing to write through it");
    }
}

}  // namespace

void openArchiveLog(const std::filesystem::path& archiveDirectory) {
    closeArchiveLog();
    const std::filesystem::path path = absolutePathOrGiven(archiveDirectory / "archive.log");
    bool created = false;
    int openError = 0;
    try {
        openError = archiveLog().open(path, &created);
    } catch (const platform::RefusedFileError&) {
        refuseLinkedLog(path);
        throw;
    }
    if (openError == 0) {
        if (created) (void)inheritNewFileOwnership(path, archiveLog().descriptor());
        logInfo("Log file opened: " + pathToUtf8(path));
        return;
    }
    // The archive folder may be writable by others while the program runs as root: whatever
    // stands under the log's name, other than a regular file, is refused before anything is
    // written. Any other failure leaves the run with standard error only.
    refuseLinkedLog(path);
    platform::FileStatus status;
    const int statusError = platform::fileStatus(path, status);
    if (openError == EISDIR || openError == platform::notRegularFile ||
        (statusError == 0 && status.kind != platform::FileStatus::Kind::missing &&
         status.kind != platform::FileStatus::Kind::regular)) {
        throw ToolError("archive log " + pathToUtf8(path) + " is not a regular file; refusing to write to it");
    }
}

void closeArchiveLog() { archiveLog().close(); }

}  // namespace ovl::core
