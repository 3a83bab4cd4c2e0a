// Every option of a capture in one table: the archive command's word and how its value is read,
// the ArchiveOptions member it sets, and the [options] key of the capture journal that keeps it
// for a resume. The provenance values join it from their own table (archive/provenance_fields.h),
// carried whole in one record. The option parser, the journal's [options] table and the copy into
// the journal and back on resume take what they need from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "archive/archive_manifest.h"
#include "capture/options/archive_options.h"
#include "capture/options/capture_journal_options.h"
#include "core/toml_field_table.h"
#include "core/toml_line_writer.h"

namespace ovl::capture::capture_options {

// How the parser reads the value after the word. `folder`: a path that names a folder, kept in
// the one form every command uses for a folder. `converted`: the parser converts it itself (a
// mode word, a size in other units, a source that also names the drive).
enum class ValueForm { none, text, path, folder, flag, integer, converted };

// A ManifestProvenance member is one of ArchiveOptions::provenance.
using ArchiveMember =
    std::variant<std::monostate, std::string ArchiveOptions::*, std::filesystem::path ArchiveOptions::*,
                 bool ArchiveOptions::*, std::int32_t ArchiveOptions::*, std::uint64_t ArchiveOptions::*,
                 std::string archive::ManifestProvenance::*>;

struct CaptureOption {
    std::string_view word;  // empty: no word sets it (the journal fills it from the source or a constant)
    ValueForm form = ValueForm::none;
    ArchiveMember member;
    // The [options] key; an empty key: not kept in the journal, or kept with the provenance.
    core::toml::Field<CaptureJournalOptions> journal = {{}, {}};
    // The journal keeps the same value as the member: copied as is into the journal and back.
    bool sameInJournal = false;
};

// In the order of the journal's [options] table, then the options the journal does not keep,
// then the provenance values.
std::span<const CaptureOption> table();

// The option of a command-line word, or null.
const CaptureOption* findWord(std::string_view word);

// The journal's [options] keys of the table's options, in their order; the provenance keys
// follow them.
std::span<const core::toml::Field<CaptureJournalOptions>> journalFields();

// The journal's [options] table: its header, every key, an empty line.
void writeJournalOptions(core::toml::LineWriter& out, const CaptureJournalOptions& options);
// Every [options] key bound to the record, for the journal reader.
core::toml::FieldSet journalOptionsFieldSet(CaptureJournalOptions& options);

// The options kept unchanged in the journal, copied from the command line's options and back.
void copyIntoJournal(const ArchiveOptions& from, CaptureJournalOptions& to);
void copyFromJournal(const CaptureJournalOptions& from, ArchiveOptions& to);

}  // namespace ovl::capture::capture_options
