/*
 * Fills the members of a record from keys and value texts. FieldSet::assign looks the key up in
 * order, marks it as seen and lets store convert the value. firstMissing reads the same marks, so
 * its answer counts only once the whole table has been assigned.
 */
#include "core/toml_field_table.h"

namespace ovl::core::toml {

// The type of the bound target picks the conversion. The one target that is not a pointer is a
// setter function, which gets the converted text.
void store(const BoundField& field, std::string_view value, const ValueReader& reader) {
    std::visit(
        [&](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string*>) {
                *target = reader.text(value);
            } else if constexpr (std::is_same_v<T, bool*>) {
                *target = reader.boolean(value, field.key);
            } else if constexpr (std::is_same_v<T, std::optional<bool>*>) {
                *target = reader.boolean(value, field.key);
            } else if constexpr (std::is_same_v<T, std::uint64_t*>) {
                *target = reader.unsigned64(value);
            } else if constexpr (std::is_same_v<T, std::uint32_t*>) {
                *target = reader.unsigned32(value, field.key, field.limit);
            } else if constexpr (std::is_same_v<T, std::int32_t*>) {
                *target = reader.signed32(value, field.key);
            } else {
                target(reader.text(value));
            }
        },
        field.target);
}

FieldSet::Outcome FieldSet::assign(std::string_view key, std::string_view value, const ValueReader& reader,
                                   bool refuseDuplicates) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != key) continue;
        if (seen_[i] && refuseDuplicates) return Outcome::duplicate;
        // Marked before the conversion, so a key whose value makes the reader throw still counts
        // as given.
        seen_[i] = true;
        store(fields_[i], value, reader);
        return Outcome::stored;
    }
    return Outcome::unknown;
}

// Goes by the order of the fields, not by the order of the text.
std::string_view FieldSet::firstMissing() const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].required && !seen_[i]) return fields_[i].key;
    }
    return {};
}

}  // namespace ovl::core::toml
