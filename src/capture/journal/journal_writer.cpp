/*
 * Turns a journal record into its TOML text and replaces the stored file with it. Saving validates
 * first, then renders the whole text in memory and passes it to the atomic write, so a failure in
 * either earlier step leaves the stored file as it was. Rendering puts the root fields first, then
 * the tables, then the repeated entries.
 */
#include "capture/journal/journal_writer.h"

#include <exception>

#include "archive/manifest_fields.h"
#include "base/tool_error.h"
#include "capture/journal/capture_journal_fields.h"
#include "capture/journal/journal_validation.h"
#include "capture/options/capture_option_table.h"
#include "core/atomic_file.h"
#include "core/toml_line_writer.h"

namespace ovl::capture {
namespace {

namespace fields = journal_fields;
using core::toml::writeEntries;
using core::toml::writeTable;

// Every table ends with an empty line.
void renderInto(core::toml::LineWriter& w, const CaptureJournal& j) {
    w.line("# Ostrandvale resumable capture journal");
    w.line("# Unknown fields are rejected so resume never guesses.");
    w.empty();
    // Root keys must come before the first header, because in TOML a key after "[source]" belongs
    // to that table.
    core::toml::writeFields<CaptureJournal>(w, fields::kRoot, j);
    w.empty();
    writeTable(w, "[source]", fields::kSource, j.source);
    capture_options::writeJournalOptions(w, j.options);
    writeTable(w, "[rescue]", fields::kRescue, j.rescue);
    writeTable(w, "[consistency]", fields::kConsistency, j.consistency);
    writeTable(w, "[transaction]", fields::kTransaction, j.transaction);
    writeEntries(w, "[[chunks]]", archive::manifest_fields::kChunk, j.chunks);
    writeEntries(w, "[[read_errors]]", fields::kReadError, j.read_errors);
    writeEntries(w, "[[snapshots]]", fields::kSnapshot, j.snapshots);
    writeEntries(w, "[[provenance_files]]", fields::kProvenanceFile, j.provenance_files);
}

}  // namespace

std::string renderCaptureJournal(const CaptureJournal& journal) {
    core::toml::LineWriter out;
    try {
        // An estimate that saves regrowth, not a limit: 10 chunks and 2 read errors alone ask for
        // 4096 + 2000 + 240 = 6336 bytes.
        out.reserve(4096 + journal.chunks.size() * 200 + journal.read_errors.size() * 120 +
                    journal.snapshots.size() * 300 + journal.provenance_files.size() * 200);
        renderInto(out, journal);
    } catch (const std::exception&) {
        throw ToolError("failed to render capture journal");
    }
    return out.take();
}

void saveCaptureJournal(const std::filesystem::path& archiveDir, const CaptureJournal& journal) {
    validateCaptureJournal(journal);
    core::writeStringAtomically(captureJournalPath(archiveDir), renderCaptureJournal(journal), "capture journal");
}

}  // namespace ovl::capture
