/*
 * Sorts a line by its first character, then by its first '='. Key and value are views into the
 * caller's line, which must outlive them; a = "b=c" keeps its second '=' in the value.
 */
#include "core/toml_line.h"

namespace ovl::core::toml {

LineParts splitLine(std::string_view line) {
    LineParts parts;
    if (line.empty() || line.front() == '#') return parts;
    if (line.front() == '[') {
        parts.kind = LineParts::Kind::header;
        return parts;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        parts.kind = LineParts::Kind::noEquals;
        return parts;
    }
    parts.kind = LineParts::Kind::assignment;
    parts.key = line.substr(0, equals);
    parts.value = line.substr(equals + 1);
    return parts;
}

}  // namespace ovl::core::toml
