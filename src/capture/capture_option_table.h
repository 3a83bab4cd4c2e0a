// Every option of a capture in one table: the archive command's word and how its value is read,
// the ArchiveOptions member it sets, the [options] key of the capture journal that keeps it for a
// resume, and the manifest's [provenance] key of the options that end there. The option parser,
// the journal's [options] table, the copy into the journal and back on resume, the manifest
// record and info take what they need from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "archive/archive_manifest.h"
#include "capture/archive_options.h"
#include "capture/capture_journal.h"
#include "core/toml_field_table.h"

namespace ovl::capture_options {

// How the parser reads the value after the word. `converted`: the parser converts it itself
// (a mode word, a size in other units, a source that also names the drive).
enum class ValueForm { none, text, path, flag, integer, converted };

using ArchiveMember = std::variant<std::monostate, std::string ArchiveOptions::*, std::filesystem::path ArchiveOptions::*,
                                   bool ArchiveOptions::*, std::int32_t ArchiveOptions::*, std::uint64_t ArchiveOptions::*>;

struct CaptureOption {
    std::string_view word;  // empty: no word sets it (the journal fills it from the source or a constant)
    ValueForm form = ValueForm::none;
    ArchiveMember member;
    // The [options] key; an empty key: not kept in the journal.
    toml::Field<CaptureJournalOptions> journal = {{}, {}};
    // The journal keeps the same value as the member: copied as is into the journal and back.
    bool sameInJournal = false;
    // The manifest's [provenance] key and member, for the options that end there.
    std::string_view provenanceKey = {};
    std::string ManifestProvenance::*provenance = nullptr;
};

// In the order of the journal's [options] table; the options the journal does not keep last.
std::span<const CaptureOption> table();

// The option of a command-line word, or null.
const CaptureOption* findWord(std::string_view word);

// The journal's [options] keys, in their order.
std::span<const toml::Field<CaptureJournalOptions>> journalFields();

// The options kept unchanged in the journal, copied from the command line's options and back.
void copyIntoJournal(const ArchiveOptions& from, CaptureJournalOptions& to);
void copyFromJournal(const CaptureJournalOptions& from, ArchiveOptions& to);

// The [provenance] values of the journal's options.
ManifestProvenance provenanceOf(const CaptureJournalOptions& options);

}  // namespace ovl::capture_options
