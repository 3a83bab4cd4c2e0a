// Whether a folder named as an archive can be read as one, decided before any file in it is
// opened, so that a missing folder, a file, an unreadable folder or a capture that is still
// running or was left unfinished is named as such rather than as a fault of a file inside.
#pragma once

#include <filesystem>
#include <string>

#include "base/tool_error.h"

namespace ovl::archive {

// Throws ToolError naming the folder and what is wrong with it:
//   "archive directory not found: " + folder
//   "not an archive directory (not a folder): " + folder
//   "cannot read archive directory " + folder + ": " + the system's reason
//   "a capture is in progress in " + folder + "; run this again when it has finished"
//   "the capture in " + folder + " is not finished: ..." (with the resume command that finishes it)
//   "not an archive directory (no manifest.toml): " + folder
// or, for a command that reads only what a finished capture writes last (report, export-bag),
//   "not a completed archive (no manifest.toml): " + folder
enum class MissingManifest { notAnArchive, notCompleted };
void requireArchiveFolder(const std::filesystem::path& folder, MissingManifest missing = MissingManifest::notAnArchive);

// The first three checks of requireArchiveFolder alone (found, a folder, readable), for a command
// that looks in the folder for something else than a finished archive: resume, its journal.
void requireReadableArchiveFolder(const std::filesystem::path& folder);

// The refusal of a folder that has no manifest.toml (or nothing readable under that name).
[[noreturn]] void refuseMissingManifest(const std::filesystem::path& folder,
                                        MissingManifest missing = MissingManifest::notAnArchive);

// What a folder that passes the first checks of requireArchiveFolder holds, for a command that
// describes a capture rather than refusing it.
enum class ArchiveFolderKind {
    archive,            // the manifest is there and no capture is running
    captureRunning,     // another process's capture holds the folder
    captureUnfinished,  // a capture journal without its final documents, and no capture running
};

// The checks of requireArchiveFolder with the two capture refusals given back as kinds; the
// other refusals throw as there.
ArchiveFolderKind checkArchiveFolder(const std::filesystem::path& folder,
                                     MissingManifest missing = MissingManifest::notAnArchive);

// The refusal of a folder another process's capture holds: the folder was not checked.
class CaptureRunningError : public ToolError {
public:
    explicit CaptureRunningError(const std::string& message) : ToolError(message) {}
};

// The refusal requireArchiveFolder gives for a capture of that kind (CaptureRunningError for one
// that is running).
[[noreturn]] void refuseCaptureFolder(const std::filesystem::path& folder, ArchiveFolderKind kind);

}  // namespace ovl::archive
