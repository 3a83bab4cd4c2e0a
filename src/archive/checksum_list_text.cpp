/*
 * Turns the text of a checksum list into digest and path pairs, writes such lines, and judges
 * whether a listed path stays lexically inside the archive. Both parsers walk the text through one
 * line splitter and cut a line only once its separator is found at the digest's end; one reports a
 * bad line by reason, the other by exception. The results are views, so the caller's text must
 * outlive them. Neither parser applies the path test, which is left to the caller.
 */
#include "archive/checksum_list_text.h"

#include <unordered_set>

#include "base/tool_error.h"
#include "core/text.h"

namespace ovl::archive {
namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Calls `line` with every line of the text (split at line feeds, the line feed removed).
template <typename Visit>
void forEachLine(std::string_view text, Visit&& line) {
    // A last line without a line feed is still visited, and a final line feed adds no empty line:
    // "a\nb\n" gives "a" and "b".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (!line(text.substr(0, end))) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// True when the line holds its first two spaces right after a 64-character digest.
bool hasSeparatorAtDigestEnd(std::string_view line) { return line.size() >= 2 && line.find("  ") == kSha256HexLength; }

// Needs a line that passed hasSeparatorAtDigestEnd: a match at 64 proves at least 66 characters,
// without which substr could throw. The path may come out empty.
std::string_view listedPath(std::string_view line) {
    std::string_view path = line.substr(kSha256HexLength + 2);
    if (!path.empty() && path.back() == '\r') path.remove_suffix(1);
    return path;
}

}  // namespace

std::vector<ChecksumLine> parseStrictChecksumList(std::string_view text, std::string& reason) {
    reason.clear();
    std::vector<ChecksumLine> lines;
    std::unordered_set<std::string_view> paths;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty()) return true;
        if (!hasSeparatorAtDigestEnd(line)) {
            reason = "MANIFEST.sha256 contains a malformed line";
            return false;
        }
        const std::string_view digest = line.substr(0, kSha256HexLength);
        for (char c : digest) {
            if (!isLowerHex(c)) {
                reason = "MANIFEST.sha256 contains a non-lowercase SHA-256";
                return false;
            }
        }
        const std::string_view path = listedPath(line);
        // The carriage return is already gone, so the same path with and without one counts as a
        // duplicate.
        if (!paths.insert(path).second) {
            reason = "MANIFEST.sha256 contains duplicate entry: " + std::string(path);
            return false;
        }
        lines.push_back({digest, path});
        return true;
    });
    if (!reason.empty()) lines.clear();
    return lines;
}

std::vector<ChecksumLine> parseTolerantChecksumList(std::string_view text) {
    std::vector<ChecksumLine> lines;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty()) return true;
        if (!hasSeparatorAtDigestEnd(line)) {
            throw ToolError("malformed MANIFEST.sha256 line: " + core::lineExcerpt(line));
        }
        lines.push_back({line.substr(0, kSha256HexLength), listedPath(line)});
        return true;
    });
    return lines;
}

bool isSafeListedPath(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    if (path.size() >= 2 && path[1] == ':') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        // For the last component `end` is npos, and substr cuts the huge count to what is left.
        // "a/../b" is refused at its second part, while "a..b" passes.
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

void appendChecksumLine(std::string& text, std::string_view digest, std::string_view path) {
    text += digest;
    text += "  ";
    text += path;
    text += '\n';
}

}  // namespace ovl::archive
