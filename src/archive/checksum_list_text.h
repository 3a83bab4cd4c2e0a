// The text of "MANIFEST.sha256": one line per file, 64 lower-case hex digits, two spaces, the
// archive-relative path, a line feed. Two readers share it: the strict one of single-entry
// lookups, which validates every line, and the tolerant one of the verification pass. Both
// take bytes (a list is never trusted) and return views into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovl::archive {

inline constexpr std::string_view kChecksumListName = "MANIFEST.sha256";
inline constexpr std::string_view kArchiveLogName = "archive.log";
inline constexpr std::size_t kSha256HexLength = 64;
// A list larger than this is not read: it would describe millions of files.
inline constexpr std::uint64_t kMaxChecksumListBytes = std::uint64_t{256} << 20;

struct ChecksumLine {
    std::string_view digest;
    std::string_view path;  // without a trailing carriage return
};

// The lookup's rules: empty lines skipped; two spaces first at position 64; lower-case hex
// digits; no path twice. Returns the lines, or an empty vector with `reason` set to the
// reason for the first bad line ("MANIFEST.sha256 contains a malformed line", "... contains a
// non-lowercase SHA-256", "... contains duplicate entry: " + path).
std::vector<ChecksumLine> parseStrictChecksumList(std::string_view text, std::string& reason);

// The verification pass's rules: empty lines skipped; two spaces first at position 64, else
// ToolError "malformed MANIFEST.sha256 line: " + a short excerpt of it (core::lineExcerpt); the
// digest is not tested and repeated paths are kept.
std::vector<ChecksumLine> parseTolerantChecksumList(std::string_view text);

// The lexical safety test of a listed path, before anything of it is opened: not empty, no NUL,
// not absolute or rooted, no drive prefix ("C:"), and no "." or ".." component.
bool isSafeListedPath(std::string_view path);

// One line of a list: digest, two spaces, path, line feed.
void appendChecksumLine(std::string& text, std::string_view digest, std::string_view path);

}  // namespace ovl::archive
