// The strict reader of "capture-state.toml": a small TOML subset, no unknown, duplicate or
// missing keys, then the consistency rules. A resume never continues from a journal it only
// half understands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "capture/journal/capture_journal.h"

namespace ovl::capture {

// The largest journal file accepted (64 MiB).
inline constexpr std::uint64_t kMaxCaptureJournalBytes = 67108864;

// Reads, parses and validates the archive directory's journal. Throws ToolError.
CaptureJournal readCaptureJournal(const std::filesystem::path& archiveDir);

// The journal file's bytes, after the size and NUL checks. Throws ToolError.
std::string readCaptureJournalText(const std::filesystem::path& journalPath);

// Parses and validates journal bytes (untrusted input). Throws ToolError.
CaptureJournal parseCaptureJournal(std::string_view bytes);

// Value parsers: `value` is everything after the first "=" of line `line`.
bool parseJournalBoolean(std::string_view value, std::size_t line);
std::uint64_t parseJournalUnsigned(std::string_view value, std::size_t line);
std::int64_t parseJournalSigned(std::string_view value, std::size_t line);
std::string parseJournalString(std::string_view value, std::size_t line);
// The 64-bit parses plus a range check: "capture journal value out of range: " + key.
std::uint32_t parseJournalUnsigned32(std::string_view value, std::size_t line, std::string_view key);
std::int32_t parseJournalSigned32(std::string_view value, std::size_t line, std::string_view key);

}  // namespace ovl::capture
