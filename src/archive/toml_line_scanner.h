// The structure of a TOML text, line by line, as far as changing one table in place needs it:
// which bytes lie inside strings or comments, where table headers and assignments stand, and
// the key paths they name. Text whose structure cannot be told for certain is refused with a
// ToolError naming the fault ("manifest.toml contains ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::archive {

// Multi-line string state at a line boundary.
enum TomlMultilineState : int { kTomlOutside = 0, kTomlInBasic = 1, kTomlInLiteral = 2 };

// One physical line. The mask is the line's content with every byte inside a string (quotes
// included) or a comment turned into a space, so that the brackets, braces, '=' and '#' left in
// it are structural.
struct ManifestLine {
    std::uint64_t start = 0;
    std::uint64_t contentEnd = 0;  // before the line feed and one carriage return ahead of it
    std::uint64_t nextStart = 0;   // the text's length for the last line
    int stateIn = kTomlOutside;
    int stateOut = kTomlOutside;
    std::int32_t arrayDepth = 0;  // at the line's start
    std::int32_t braceDepth = 0;  // at the line's start
    std::string masked;
};

struct TableHeader {
    bool isArray = false;
    std::vector<std::string> path;
};

struct Assignment {
    std::vector<std::string> path;
    std::size_t equals = 0;  // offset of the '=' in the line
};

// The mask of one line's content, given the multi-line state it starts in; `stateOut` is the
// state after it.
std::string maskTomlLine(std::string_view line, int stateIn, int& stateOut);

// Scans a text one line at a time, so that memory stays bounded by the longest line.
class ManifestLineScanner {
public:
    explicit ManifestLineScanner(std::string_view text) : text_(text) {}

    // The next line with its mask, string state and the bracket depths at its start; false
    // after the last line. Throws on an unterminated single-line string or an unmatched closing
    // bracket or brace.
    bool next(ManifestLine& line);
    // After the last line: throws when a multi-line string, array or inline table is still open.
    void finish() const;

private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::int32_t arrayDepth_ = 0;
    std::int32_t braceDepth_ = 0;
    int state_ = kTomlOutside;
};

// Every line of the text with its mask, string state and bracket depths; validates the whole
// text (strings closed, brackets and braces matched).
std::vector<ManifestLine> scanManifestLines(std::string_view text);

// A dotted key as TOML writes it: bare, "quoted" (with escapes) and 'literal' components.
std::vector<std::string> parseTomlKey(std::string_view key);

// `line` is the line's content. Not a header, or whether it is an array header and its key.
std::optional<TableHeader> parseTableHeaderLine(std::string_view line, const ManifestLine& scanned);

// Not an assignment, or its key path and the offset of its '='.
std::optional<Assignment> parseAssignmentLine(std::string_view line, const ManifestLine& scanned);

}  // namespace ovl::archive
