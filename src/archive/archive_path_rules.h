// The rules every path and digest read out of an archive file passes before it is used: member
// paths are relative, plainly named and stored with '/' separators; digests are 64 hex digits
// kept in lower case; names compare without regard to letter case.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folder_boundary.h"

namespace ovl::archive {

// The longest member path accepted, in bytes.
inline constexpr std::size_t kMaxMemberPathBytes = 32767;

// The path with every '\' turned into '/', or ToolError label + the rule's text
// (" is empty", " is too long", " contains a traversal path component", ...).
std::string validateRelativePath(std::string_view text, std::string_view label);

// True for con, prn, aux, nul, com1-com9 and lpt1-lpt9 (text before the first '.', any case).
bool isReservedDeviceName(std::u16string_view component);

// The digest in lower case; otherwise ToolError label + " must be exactly 64 hexadecimal
// characters".
std::string normalizeSha256Hex(std::string_view text, std::string_view label);

// Strict UTF-8 to UTF-16; label + " is too long" or label + " is not valid UTF-8".
std::u16string utf8ToWideChecked(std::string_view text, std::string_view label);

// Case-insensitive comparison keys: of any UTF-8 text, and of a member path (validated first).
std::u16string foldedUtf8Key(std::string_view text);
std::u16string memberPathKey(std::string_view path);

// The comparison key of a directory path: its lexically normal form. Linux paths are case
// sensitive, so two folders differing only in letter case are different archives and no case
// folding is applied; keys compare and sort bytewise.
std::string directoryKey(const std::filesystem::path& directory);

// The member joined to the archive directory once it passes validateRelativePath (label
// "archive member path") and its folder, links resolved, lies inside the archive; otherwise
// ToolError "archive member path escapes the archive: " + the normalised text. A symbolic link
// on any existing folder of its path gives ToolError "archive member path passes through a
// symbolic link: " + the joined path. The member need not exist.
std::filesystem::path resolveArchiveMember(const std::filesystem::path& archiveDir, std::string_view member);

// What stands at a member's own name, as fileStatus finds it: a symbolic link there, inside an
// archive folder's boundary, is the member itself and is refused as one, ToolError "archive
// member is a symbolic link, not a file: " + the path (a link on the way is the boundary's to
// refuse). The status query's error, 0 when it found what it reports.
int memberStatusRefusingItsLink(const std::filesystem::path& path, platform::FileStatus& status);

// True when the path, links of its existing part resolved, is the directory or lies beneath it;
// false when either cannot be resolved.
bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace ovl::archive
