// The provenance values a capture is given on the command line, each described once: the archive
// command's word, its key in the capture journal's [options] table (also its name in porcelain
// events), its key in the manifest's [provenance] table and its member of ManifestProvenance, the
// record that carries them from the options through the journal to the manifest. The option
// parser, the journal, the manifest and the commands that show provenance walk this table, so a
// new value is one row here and one member there.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "archive/archive_manifest.h"
#include "core/porcelain.h"
#include "core/toml_field_table.h"

namespace ovl::archive::provenance_fields {

struct ProvenanceField {
    std::string_view word;
    std::string_view journalKey;
    std::string_view manifestKey;
    std::string ManifestProvenance::*member;
};

// In the order both files write their keys.
inline constexpr ProvenanceField kFields[] = {
    {"--owner", "provenance_owner", "owner", &ManifestProvenance::owner},
    {"--computer", "provenance_computer", "computer", &ManifestProvenance::computer},
    {"--in-use-from", "provenance_in_use_from", "in_use_from", &ManifestProvenance::in_use_from},
    {"--in-use-to", "provenance_in_use_to", "in_use_to", &ManifestProvenance::in_use_to},
    {"--why-archived", "provenance_why_archived", "why_archived", &ManifestProvenance::why_archived},
    {"--contents-summary", "provenance_contents_summary", "contents_summary", &ManifestProvenance::contents_summary},
};

// The rows as the TOML fields of one file, `make` turning a row into its field.
template <class Make>
constexpr auto tomlFields(Make make) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<core::toml::Field<ManifestProvenance>, sizeof...(I)>{make(kFields[I])...};
    }
    (std::make_index_sequence<std::size(kFields)>{});
}

// True when any value is set.
inline bool anySet(const ManifestProvenance& provenance) {
    for (const ProvenanceField& field : kFields) {
        if (!(provenance.*field.member).empty()) return true;
    }
    return false;
}

// Every value as a porcelain field named by its journal key, as info and health show them.
inline void appendEventFields(std::string& event, const ManifestProvenance& provenance) {
    for (const ProvenanceField& field : kFields)
        core::appendStringField(event, field.journalKey, provenance.*field.member);
}

}  // namespace ovl::archive::provenance_fields
