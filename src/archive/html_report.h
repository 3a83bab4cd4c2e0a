// The HTML report of a completed archive: the facts of SUMMARY.txt as a printable page that
// ends with a letter "To whoever finds this", rendered from the manifest record alone.
#pragma once

#include <string>
#include <string_view>

#include "archive/archive_manifest.h"

namespace ovl::archive {

// The whole page. Every manifest value is escaped with core::escapeMarkup.
std::string renderHtmlSummary(const ArchiveManifest& manifest);

// Appends "<tr><td>label</td><td>value</td></tr>" and a line feed, both escaped; nothing when
// the value is empty.
void appendHtmlRow(std::string& page, std::string_view label, std::string_view value);

// The report's file name when the user names none: "ostrandvale-summary-" + the capture id (or
// "archive" when it is empty) + ".html". The id comes from the manifest, so every byte other
// than an ASCII letter, digit, '-', '_' or '.' becomes '_': the name can never hold a separator
// or leave the folder it is written to.
std::string defaultReportFileName(const ArchiveManifest& manifest);

}  // namespace ovl::archive
