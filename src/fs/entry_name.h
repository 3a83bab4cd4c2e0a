// Whether one component of a path inside an image may become a file name on extraction: no
// separators, reserved characters, control characters, dot names or Windows device names.
#pragma once

#include <string_view>

namespace ovl::fs {

inline constexpr std::size_t kMaxEntryNameBytes = 1024;

bool isSafeEntryName(std::string_view name);
// The same rules applied byte by byte: what isSafeEntryName's faster scan is tested against.
bool isSafeEntryNameByteByByte(std::string_view name);
// Whether every '/'-separated component of `path` (empty ones included) is a safe entry name.
bool areSafeEntryNames(std::string_view path);

// The length in bytes of the UTF-8 control character that starts at `at` (a C1 control, or a
// bidirectional formatting character such as U+202E that would show a name reversed), or 0.
// These pass as text but must not reach a terminal or a file name raw.
std::size_t utf8ControlLength(std::string_view text, std::size_t at);

}  // namespace ovl::fs
