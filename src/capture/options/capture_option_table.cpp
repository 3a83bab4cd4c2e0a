/*
 * Holds the table that ties each capture option's command-line word to its ArchiveOptions member
 * and its journal key, and derives the other views from it. The parser's list is the table plus
 * the provenance texts, and the journal's fields are the rows that have a key. The two copy
 * functions move the rows marked as the same in both records, then the provenance as a whole.
 * Member pointers carry the types, so one visitor serves every row.
 */
#include "capture/options/capture_option_table.h"

#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "archive/provenance_fields.h"
#include "capture/options/option_limits.h"

namespace ovl::capture::capture_options {
namespace {

using A = ArchiveOptions;
using J = CaptureJournalOptions;
using core::toml::optionalKey;

constexpr ValueForm text = ValueForm::text;
constexpr ValueForm path = ValueForm::path;
constexpr ValueForm folder = ValueForm::folder;
constexpr ValueForm flag = ValueForm::flag;
constexpr ValueForm integer = ValueForm::integer;
constexpr ValueForm converted = ValueForm::converted;

// Each row gives the word, the value form, the ArchiveOptions member, the journal field and, last,
// whether the value is copied unchanged. The rows with a key set the order of the journal's
// [options] keys, so moving one changes the written file. A row such as --zstd-level has both
// members but no final true, because its 0 has to be resolved before it is journaled.
const CaptureOption kOptions[] = {
    {"", ValueForm::none, {}, {"compression", &J::compression}},
    {"--zstd-level", integer, &A::zstd_level, {"compression_level", &J::compression_level}},
    {"--zstd-threads", integer, &A::zstd_threads, optionalKey("compression_workers", &J::compression_workers)},
    {"--zstd-long", converted, {}, optionalKey("compression_long_distance", &J::compression_long_distance)},
    {"--frame-span-mib", converted, &A::frame_span_bytes, optionalKey("frame_span_bytes", &J::frame_span_bytes), true},
    {"--chunk-size-gib", converted, &A::chunk_size, {"chunk_size", &J::chunk_size}, true},
    {"", ValueForm::none, {}, {"image_base_name", &J::image_base_name}},
    {"--par2-redundancy",
     integer,
     &A::par2_redundancy_percent,
     {"par2_redundancy_percent", &J::par2_redundancy_percent},
     true},
    {"--skip-par2", flag, &A::skip_par2, {"skip_par2", &J::skip_par2}, true},
    {"--skip-verify", flag, &A::skip_verify, {"skip_verify", &J::skip_verify}, true},
    {"--allow-system-drive", flag, &A::allow_system_drive, {"allow_system_drive", &J::allow_system_drive}, true},
    {"--skip-drive-health", flag, &A::skip_drive_health, optionalKey("skip_drive_health", &J::skip_drive_health), true},
    {"--signer", text, &A::signer_fingerprint, optionalKey("signer_fingerprint", &J::signer_fingerprint), true},
    {"--rescue", converted, {}, {"rescue_mode", &J::rescue_mode}},
    {"--allocation-priority", flag, &A::allocation_priority,
     optionalKey("allocation_priority", &J::allocation_priority), true},
    {"--max-consecutive-failures",
     converted,
     {},
     {"max_consecutive_block_failures", &J::max_consecutive_block_failures, false, kMaxConsecutiveFailures}},
    {"--snapshot-bitlocker", converted, &A::snapshot_unlocked_bitlocker,
     optionalKey("snapshot_unlocked_bitlocker", &J::snapshot_unlocked_bitlocker), true},
    {"--consistency", converted, {}, {"consistency_mode", &J::consistency_mode}},
    {"--from-image", converted, {}, optionalKey("source_image", &J::source_image)},
    {"", ValueForm::none, {}, optionalKey("source_image_format", &J::source_image_format)},
    {"--map", path, &A::source_map, optionalKey("source_map", &J::source_map)},
    // The map's absolute path, for a resume to read it again; written when set.
    {"", ValueForm::none, {}, core::toml::unlessEmpty("source_map_path", &J::source_map_path)},
    // The provenance folder while its copy is unfinished; written when set.
    {"", ValueForm::none, {}, core::toml::unlessEmpty("provenance_copy_pending", &J::provenance_copy_pending)},
    {"--label", text, &A::label, {"label", &J::label}, true},
    {"--notes", text, &A::notes, {"notes", &J::notes}, true},
    // Not kept in the journal: the source is found again from its identity, the rest are
    // choices of each run.
    {"--drive", converted, &A::drive_number},
    {"--out", folder, &A::out_dir},
    {"--provenance-dir", path, &A::provenance_dir},
    {"--allow-destination-on-source", flag, &A::allow_destination_on_source},
    {"--allow-low-space", flag, &A::allow_low_space},
};

// The table's rows, then one text option per provenance value.
std::vector<CaptureOption> collectOptions() {
    std::vector<CaptureOption> options(std::begin(kOptions), std::end(kOptions));
    for (const archive::provenance_fields::ProvenanceField& field : archive::provenance_fields::kFields) {
        // These options get no journal key and no copy mark, because the provenance record is
        // written and copied whole elsewhere.
        options.push_back({field.word, text, field.member});
    }
    return options;
}

// The journal keeps every provenance value; an older journal may lack any of them.
constexpr auto kJournalProvenance =
    archive::provenance_fields::tomlFields([](const archive::provenance_fields::ProvenanceField& f) {
        return core::toml::optionalKey(f.journalKey, f.member);
    });

std::vector<core::toml::Field<J>> collectJournalFields() {
    std::vector<core::toml::Field<J>> fields;
    for (const CaptureOption& option : kOptions) {
        // Skips the choices of a single run, such as --out, which have no key to write or read.
        if (!option.journal.key.empty()) fields.push_back(option.journal);
    }
    return fields;
}

// Splits a member pointer into its record and value types. This general case answers for
// std::monostate, which a row without a member holds; its void record matches no real one, so
// copySame does nothing for it.
template <class M>
struct MemberValue {
    using record = void;  // not a member pointer: nothing to copy
    using type = void;
};
template <class C, class V>
struct MemberValue<V C::*> {
    using record = C;
    using type = V;
};

// Copies between a member of one record and the member of the same type in the other.
template <class From, class To>
void copySame(const CaptureOption& option, const From& from, To& to) {
    // Without the mark nothing is copied, even where the types agree: --zstd-level is an int32 on
    // both sides, yet copying it would put an unresolved 0 in the journal.
    if (!option.sameInJournal) return;
    std::visit(
        [&](auto archive, auto journal) {
            using AR = typename MemberValue<decltype(archive)>::record;
            using AV = typename MemberValue<decltype(archive)>::type;
            using JV = typename MemberValue<decltype(journal)>::type;
            // The visitor is compiled for every pairing of member types, so this test must be
            // constexpr: most pairings could not be assigned. A row marked for copying therefore
            // needs the same type on both sides, or it is silently left out.
            if constexpr (std::is_same_v<AR, A> && std::is_same_v<AV, JV>) {
                // The source record's type picks the direction: ArchiveOptions writes to the
                // journal, the journal options write back.
                if constexpr (std::is_same_v<From, A>) {
                    to.*journal = from.*archive;
                } else {
                    to.*archive = from.*journal;
                }
            }
        },
        option.member, option.journal.member);
}

}  // namespace

std::span<const CaptureOption> table() {
    // Built once, on the first call, and unchanged after that, so the span and the pointers
    // findWord returns stay valid until the program's static objects are destroyed.
    static const std::vector<CaptureOption> options = collectOptions();
    return options;
}

const CaptureOption* findWord(std::string_view word) {
    for (const CaptureOption& option : table()) {
        // Rows that no word sets have an empty word. Skipping them makes an empty argument return
        // null instead of the compression row.
        if (!option.word.empty() && option.word == word) return &option;
    }
    return nullptr;
}

std::span<const core::toml::Field<CaptureJournalOptions>> journalFields() {
    static const std::vector<core::toml::Field<J>> fields = collectJournalFields();
    return fields;
}

void writeJournalOptions(core::toml::LineWriter& out, const CaptureJournalOptions& options) {
    out.line("[options]");
    core::toml::writeFields(out, journalFields(), options);
    // Provenance lives in a nested record, so its keys need a second call with that record; they
    // come last in the table.
    core::toml::writeFields(out, std::span<const core::toml::Field<archive::ManifestProvenance>>(kJournalProvenance),
                            options.provenance);
    out.empty();
}

core::toml::FieldSet journalOptionsFieldSet(CaptureJournalOptions& options) {
    // Binds in two steps for the same reason, then merges both lists so that the reader sees a
    // single set of keys.
    std::vector<core::toml::BoundField> fields = core::toml::bind(journalFields(), options);
    for (core::toml::BoundField& field : core::toml::bind(
             std::span<const core::toml::Field<archive::ManifestProvenance>>(kJournalProvenance), options.provenance)) {
        fields.push_back(std::move(field));
    }
    return core::toml::FieldSet(std::move(fields));
}

// The loop covers only rows marked as the same. Converted values such as the rescue mode and the
// source paths are not set here, nor are the compression settings, which
// resolveCompressionSettings fills.
void copyIntoJournal(const ArchiveOptions& from, CaptureJournalOptions& to) {
    for (const CaptureOption& option : kOptions) copySame(option, from, to);
    to.provenance = from.provenance;
}

// Members whose rows are not marked keep what the target already held, so a resume has to set
// those separately.
void copyFromJournal(const CaptureJournalOptions& from, ArchiveOptions& to) {
    for (const CaptureOption& option : kOptions) copySame(option, from, to);
    to.provenance = from.provenance;
}

}  // namespace ovl::capture::capture_options
