/*
 * Appends lines to one growing string; typed values become TOML text first and then share raw for
 * the separator and the line feed.
 */
#include "core/toml_line_writer.h"

namespace ovl::core::toml {

void LineWriter::line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
}

void LineWriter::string(std::string_view key, std::string_view value) { raw(key, quote(value, digits_)); }

void LineWriter::unsignedNumber(std::string_view key, std::uint64_t value) { raw(key, std::to_string(value)); }

void LineWriter::signedNumber(std::string_view key, std::int64_t value) { raw(key, std::to_string(value)); }

void LineWriter::boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }

// The key goes out as given, with no quoting or escaping, so it must already be in TOML form.
void LineWriter::raw(std::string_view key, std::string_view value) {
    out_.append(key);
    out_.append(" = ");
    out_.append(value);
    out_.push_back('\n');
}

}  // namespace ovl::core::toml
