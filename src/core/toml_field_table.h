// A record of one of the program's TOML files described once: its keys in the order they are
// written, the member each key fills, and whether a reader must find it. The writer walks the
// description; a reader binds it to a record and fills members by key, with the strictness and
// the value forms of its own file (`ValueReader`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/toml_line_writer.h"

namespace ovl::core::toml {

// A member kept as something else (an enumeration) and written as a quoted word.
template <class R>
struct Word {
    std::string (*name)(const R&);
    void (*set)(R&, std::string_view word);
};

// When a key is written; a reader accepts it either way.
enum class Presence { always, unlessEmpty, when };

template <class R>
struct Field {
    using Member = std::variant<std::string R::*, bool R::*, std::uint64_t R::*, std::uint32_t R::*, std::int32_t R::*,
                                std::optional<bool> R::*, Word<R>>;
    std::string_view key = {};
    Member member = {};
    bool required = true;              // a strict reader refuses a record without it
    std::uint32_t limit = UINT32_MAX;  // the largest 32-bit unsigned value a strict reader takes
    Presence presence = Presence::always;
    bool (*written)(const R&) = nullptr;  // with Presence::when
};

// A key a strict reader does not insist on.
template <class R, class M>
constexpr Field<R> optionalKey(std::string_view key, M R::*member) {
    return {key, member, false};
}
// A key written only when its text is not empty.
template <class R>
constexpr Field<R> unlessEmpty(std::string_view key, std::string R::*member) {
    return {key, member, false, UINT32_MAX, Presence::unlessEmpty};
}
// A key written only when `written` says so.
template <class R, class M>
constexpr Field<R> writtenWhen(std::string_view key, M R::*member, bool (*written)(const R&)) {
    return {key, member, false, UINT32_MAX, Presence::when, written};
}

// The conversions of one file, from the text after "=" (untrimmed) to a value; each throws the
// file's own message. `key` names the key for range messages.
class ValueReader {
public:
    virtual ~ValueReader() = default;
    virtual std::string text(std::string_view value) const = 0;
    virtual bool boolean(std::string_view value, std::string_view key) const = 0;
    virtual std::uint64_t unsigned64(std::string_view value) const = 0;
    virtual std::uint32_t unsigned32(std::string_view value, std::string_view key, std::uint32_t limit) const = 0;
    virtual std::int32_t signed32(std::string_view value, std::string_view key) const = 0;
};

// A field bound to the member of one record instance.
struct BoundField {
    using Target = std::variant<std::string*, bool*, std::uint64_t*, std::uint32_t*, std::int32_t*,
                                std::optional<bool>*, std::function<void(std::string_view)>>;
    std::string_view key = {};
    bool required = true;
    std::uint32_t limit = UINT32_MAX;
    Target target;
};

// Stores one value through the file's conversions.
void store(const BoundField& field, std::string_view value, const ValueReader& reader);

// The bound fields of one table or array entry, and which of them the text has given.
class FieldSet {
public:
    FieldSet() = default;
    explicit FieldSet(std::vector<BoundField> fields) : fields_(std::move(fields)), seen_(fields_.size(), false) {}

    enum class Outcome { stored, unknown, duplicate };
    // Stores the value of `key`; a repeated key is `duplicate` and stores nothing when
    // `refuseDuplicates`, else the later value wins.
    Outcome assign(std::string_view key, std::string_view value, const ValueReader& reader,
                   bool refuseDuplicates = true);
    // The first required key not given, or empty.
    std::string_view firstMissing() const;

private:
    std::vector<BoundField> fields_;
    std::vector<bool> seen_;
};

template <class R>
std::vector<BoundField> bind(std::span<const Field<R>> fields, R& record) {
    std::vector<BoundField> bound;
    bound.reserve(fields.size());
    for (const Field<R>& field : fields) {
        BoundField b{field.key, field.required, field.limit, {}};
        std::visit(
            [&](auto member) {
                if constexpr (std::is_same_v<decltype(member), Word<R>>) {
                    b.target = [set = member.set, &record](std::string_view word) { set(record, word); };
                } else {
                    b.target = &(record.*member);
                }
            },
            field.member);
        bound.push_back(std::move(b));
    }
    return bound;
}

template <class R>
void writeFields(LineWriter& out, std::span<const Field<R>> fields, const R& record) {
    for (const Field<R>& field : fields) {
        std::visit(
            [&](auto member) {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, Word<R>>) {
                    out.string(field.key, member.name(record));
                } else {
                    const auto& value = record.*member;
                    using V = std::decay_t<decltype(value)>;
                    if (field.presence == Presence::when && !field.written(record)) return;
                    if constexpr (std::is_same_v<V, std::string>) {
                        if (field.presence == Presence::unlessEmpty && value.empty()) return;
                        out.string(field.key, value);
                    } else if constexpr (std::is_same_v<V, bool>) {
                        out.boolean(field.key, value);
                    } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
                        if (value) out.boolean(field.key, *value);
                    } else if constexpr (std::is_same_v<V, std::int32_t>) {
                        out.signedNumber(field.key, value);
                    } else {
                        out.unsignedNumber(field.key, value);
                    }
                }
            },
            field.member);
    }
}

// The fields (an array or a span) bound to a record, for a reader.
template <class Fields, class R>
FieldSet fieldSet(const Fields& fields, R& record) {
    return FieldSet(bind(std::span<const Field<R>>(fields), record));
}

// A header line, the record's keys, an empty line.
template <class Fields, class R>
void writeTable(LineWriter& out, std::string_view header, const Fields& fields, const R& record) {
    out.line(header);
    writeFields(out, std::span<const Field<R>>(fields), record);
    out.empty();
}

// One table of an array of tables per record.
template <class Fields, class R>
void writeEntries(LineWriter& out, std::string_view header, const Fields& fields, const std::vector<R>& records) {
    for (const R& record : records) writeTable(out, header, fields, record);
}

}  // namespace ovl::core::toml
