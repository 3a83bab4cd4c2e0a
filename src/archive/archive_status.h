// "ARCHIVE_STATUS.txt": the archive's last recorded state, the time it was written and a
// one-line explanation, as key=value lines for a person or a supervising program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ovl::archive {

inline constexpr const char* kArchiveStatusFileName = "ARCHIVE_STATUS.txt";

// The file's text: "state=", "updated_utc=" and, when the detail is not empty, "detail=" lines.
// Carriage returns and line feeds inside the state or the detail become spaces.
std::string renderArchiveStatus(std::string_view state, std::string_view updatedUtc, std::string_view detail);

// Replaces the archive's status file atomically, stamped with the current UTC time, and returns
// the text written. Throws ToolError.
std::string writeArchiveStatus(const std::filesystem::path& archiveDir, std::string_view state,
                               std::string_view detail);

// The trimmed value of the first line whose key equals `key` exactly, or "" when there is
// none.
std::string findArchiveStatusValue(std::string_view text, std::string_view key);

// The same over the archive's status file; "" when the file is missing or unreadable.
// Never throws for a missing or unreadable file; a path refused for a symbolic link inside the
// archive throws that refusal.
std::string readArchiveStatus(const std::filesystem::path& archiveDir, std::string_view key);

}  // namespace ovl::archive
