// The consistency rules of a capture journal, checked before every save, after every read and
// before a resume reconciles the archive directory with it.
#pragma once

#include <string_view>

namespace ovl::capture {

struct CaptureJournal;

// The rules in their fixed order; the first broken one throws ToolError with its message.
void validateCaptureJournal(const CaptureJournal& journal);

// Exactly 64 bytes of 0-9 and a-f.
bool isLowerSha256Hex(std::string_view text);

// A non-empty plain file name: not "." or "..", not ending in a space or a dot, no byte below
// 0x20, no 0x7F, none of " * / : < > ? \ |.
bool isSafeArchiveFileName(std::string_view name);

}  // namespace ovl::capture
