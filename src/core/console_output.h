// The one writer of standard output: the commands' console lines and the porcelain events,
// written as they are and flushed, so that they keep their order with the log lines on standard
// error. A long listing may write its lines unflushed and flush once at the end.
#pragma once

#include <string_view>

namespace ovl::core {

void writeStandardOutput(std::string_view text);

// Written without a flush; flushStandardOutput ends the run of such lines.
void writeStandardOutputUnflushed(std::string_view text);
void flushStandardOutput();

// The same for standard error: the log lines, and the usage text in porcelain mode.
void writeStandardError(std::string_view text);

}  // namespace ovl::core
