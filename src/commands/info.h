// The info command: a one-screen summary of an archive directory, from its manifest when the
// archive is complete, else from its capture journal. Reads only.
#pragma once

#include <exception>
#include <string>

#include "commands/options.h"

namespace ovl::commands {

// "info <archive-dir>"; returns 0, throws ToolError.
int cmdInfo(const Args& args);

// The message of a captured exception; "unknown non-standard exception" for anything that is
// not a standard exception. Never throws.
std::string describeException(std::exception_ptr error) noexcept;

}  // namespace ovl::commands
