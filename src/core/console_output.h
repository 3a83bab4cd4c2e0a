// The console lines of the commands: written to standard output as they are and flushed, so that
// they keep their order with the log lines on standard error.
#pragma once

#include <string_view>

namespace ovl {

void writeStandardOutput(std::string_view text);

}  // namespace ovl
