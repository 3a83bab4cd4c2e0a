// The writer of "capture-state.toml": the journal record's exact text and its atomic save, each
// checked against the consistency rules first.
#pragma once

#include <filesystem>
#include <string>

#include "capture/journal/capture_journal.h"

namespace ovl::capture {

// The whole file text, exactly as stored.
std::string renderCaptureJournal(const CaptureJournal& journal);

// Validates, renders and swaps the file in atomically. An invalid record throws its
// validation message and nothing is written. Callers set updated_utc themselves.
void saveCaptureJournal(const std::filesystem::path& archiveDir, const CaptureJournal& journal);

}  // namespace ovl::capture
