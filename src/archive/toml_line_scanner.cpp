#include "archive/toml_line_scanner.h"

#include <algorithm>
#include <utility>

#include "base/tool_error.h"
#include "core/toml_escape.h"

namespace ovl::archive {
namespace {

[[noreturn]] void fail(const char* message) { throw ToolError(message); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool startsWithThree(std::string_view line, std::size_t at, char quote) {
    return at + 3 <= line.size() && line[at] == quote && line[at + 1] == quote && line[at + 2] == quote;
}

bool precededByOddBackslashes(std::string_view line, std::size_t at) {
    std::size_t count = 0;
    while (at > count && line[at - count - 1] == '\\') ++count;
    return count % 2 == 1;
}

bool startsOutside(const ManifestLine& line) {
    return line.stateIn == kTomlOutside && line.arrayDepth == 0 && line.braceDepth == 0;
}

// The extent of the mask without leading and trailing blanks; empty when all blank.
std::pair<std::size_t, std::size_t> trimmedExtent(std::string_view mask) {
    std::size_t begin = 0;
    std::size_t end = mask.size();
    while (begin < end && isBlank(mask[begin])) ++begin;
    while (end > begin && isBlank(mask[end - 1])) --end;
    return {begin, end};
}

// A header line's brackets do not count as array brackets.
bool looksLikeTableHeader(const ManifestLine& line) {
    if (!startsOutside(line)) return false;
    const auto [begin, end] = trimmedExtent(line.masked);
    return begin < end && line.masked[begin] == '[' && line.masked[end - 1] == ']';
}

// One double-quoted key component starting at `i` (the opening quote); returns its value and
// leaves `i` after the closing quote.
std::string parseQuotedKey(std::string_view key, std::size_t& i) {
    static constexpr core::toml::UnescapeRules kKeyRules{
        .backspaceAndFormFeed = true, .longUnicode = true, .stopAtQuote = true};
    std::string value;
    ++i;
    switch (core::toml::unescape(key, i, kKeyRules, value)) {
        case core::toml::EscapeFault::none:
            break;
        case core::toml::EscapeFault::trailingBackslash:
            fail("manifest.toml contains an invalid quoted key escape");
        case core::toml::EscapeFault::shortUnicode:
            fail("manifest.toml contains a short Unicode key escape");
        case core::toml::EscapeFault::badHexDigit:
            fail("manifest.toml contains an invalid Unicode key escape");
        case core::toml::EscapeFault::codeOutOfRange:
            fail("manifest.toml contains an invalid Unicode key");
        case core::toml::EscapeFault::unknownEscape:
        case core::toml::EscapeFault::rawControl:
            fail("manifest.toml contains an unsupported quoted key escape");
    }
    if (i >= key.size()) fail("manifest.toml contains an unterminated quoted key");
    ++i;
    return value;
}

bool isBareKeyByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string maskTomlLine(std::string_view line, int stateIn, int& stateOut) {
    std::string mask(line.size(), ' ');
    int state = stateIn;
    std::size_t i = 0;
    while (i < line.size()) {
        if (state != kTomlOutside) {
            const char quote = state == kTomlInBasic ? '"' : '\'';
            if (startsWithThree(line, i, quote) && !(state == kTomlInBasic && precededByOddBackslashes(line, i))) {
                // Up to two quotes right before the closing three still belong to the string.
                std::size_t run = 0;
                while (i + run < line.size() && line[i + run] == quote && run < 5) ++run;
                i += run;
                state = kTomlOutside;
            } else {
                ++i;
            }
            continue;
        }
        const char c = line[i];
        if (c == '#') break;
        if (startsWithThree(line, i, '"')) {
            state = kTomlInBasic;
            i += 3;
        } else if (startsWithThree(line, i, '\'')) {
            state = kTomlInLiteral;
            i += 3;
        } else if (c == '"') {
            std::size_t j = i + 1;
            while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
            if (j >= line.size()) fail("manifest.toml contains an unterminated basic string");
            i = j + 1;
        } else if (c == '\'') {
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) fail("manifest.toml contains an unterminated literal string");
            i = close + 1;
        } else {
            mask[i] = c;
            ++i;
        }
    }
    stateOut = state;
    return mask;
}

bool ManifestLineScanner::next(ManifestLine& line) {
    if (position_ >= text_.size()) return false;
    const std::size_t feed = text_.find('\n', position_);
    line.start = position_;
    if (feed == std::string_view::npos) {
        line.contentEnd = text_.size();
        line.nextStart = text_.size();
    } else {
        line.contentEnd = feed > position_ && text_[feed - 1] == '\r' ? feed - 1 : feed;
        line.nextStart = feed + 1;
    }
    line.stateIn = state_;
    line.arrayDepth = arrayDepth_;
    line.braceDepth = braceDepth_;
    const std::string_view content = text_.substr(position_, static_cast<std::size_t>(line.contentEnd) - position_);
    line.masked = maskTomlLine(content, state_, line.stateOut);
    state_ = line.stateOut;
    if (!looksLikeTableHeader(line)) {
        for (char c : line.masked) {
            if (c == '[') {
                ++arrayDepth_;
            } else if (c == ']') {
                if (--arrayDepth_ < 0) fail("manifest.toml contains an unmatched array bracket");
            } else if (c == '{') {
                ++braceDepth_;
            } else if (c == '}') {
                if (--braceDepth_ < 0) fail("manifest.toml contains an unmatched inline-table brace");
            }
        }
    }
    position_ = static_cast<std::size_t>(line.nextStart);
    return true;
}

void ManifestLineScanner::finish() const {
    if (state_ != kTomlOutside) fail("manifest.toml contains an unterminated multiline string");
    if (arrayDepth_ != 0 || braceDepth_ != 0) fail("manifest.toml contains an unterminated array or inline table");
}

std::vector<ManifestLine> scanManifestLines(std::string_view text) {
    std::vector<ManifestLine> lines;
    ManifestLineScanner scanner(text);
    ManifestLine line;
    while (scanner.next(line)) lines.push_back(line);
    scanner.finish();
    return lines;
}

std::vector<std::string> parseTomlKey(std::string_view key) {
    std::vector<std::string> path;
    std::size_t i = 0;
    for (;;) {
        while (i < key.size() && isBlank(key[i])) ++i;
        if (i >= key.size()) fail("manifest.toml contains an empty TOML key");
        if (key[i] == '"') {
            path.push_back(parseQuotedKey(key, i));
        } else if (key[i] == '\'') {
            const std::size_t close = key.find('\'', i + 1);
            if (close == std::string_view::npos) fail("manifest.toml contains an unterminated literal key");
            path.emplace_back(key.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const std::size_t begin = i;
            while (i < key.size() && isBareKeyByte(key[i])) ++i;
            if (i == begin) fail("manifest.toml contains an invalid bare key");
            path.emplace_back(key.substr(begin, i - begin));
        }
        while (i < key.size() && isBlank(key[i])) ++i;
        if (i >= key.size()) return path;
        if (key[i] != '.') fail("manifest.toml contains an invalid dotted key");
        ++i;
    }
}

std::optional<TableHeader> parseTableHeaderLine(std::string_view line, const ManifestLine& scanned) {
    if (!startsOutside(scanned)) return std::nullopt;
    const auto [begin, end] = trimmedExtent(scanned.masked);
    if (begin >= end || scanned.masked[begin] != '[') return std::nullopt;
    const std::string_view mask = std::string_view(scanned.masked).substr(begin, end - begin);
    TableHeader header;
    header.isArray = mask.size() >= 2 && mask[1] == '[';
    const std::size_t brackets = header.isArray ? 2 : 1;
    const bool closed =
        header.isArray ? mask.size() >= 4 && mask.ends_with("]]") : mask.size() >= 2 && mask.ends_with("]");
    if (!closed) fail("manifest.toml contains an ambiguous table header");
    const std::size_t keyBegin = begin + brackets;
    const std::size_t keyEnd = end - brackets;
    if (keyEnd < keyBegin) fail("manifest.toml contains an invalid table header");
    header.path = parseTomlKey(line.substr(keyBegin, keyEnd - keyBegin));
    return header;
}

std::optional<Assignment> parseAssignmentLine(std::string_view line, const ManifestLine& scanned) {
    if (!startsOutside(scanned)) return std::nullopt;
    const std::size_t equals = scanned.masked.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    if (std::all_of(key.begin(), key.end(), isBlank)) fail("manifest.toml contains an empty assignment key");
    return Assignment{parseTomlKey(key), equals};
}

}  // namespace ovl::archive
