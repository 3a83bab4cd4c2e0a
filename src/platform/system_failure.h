// The sentence for a failed system call in the drive-health and signing texts:
// "<operation> failed (errno N): <the system's text>".
#pragma once

#include <string>
#include <string_view>

namespace ovl::platform {

// The operation, " failed (errno ", the code and ")", then ": " and the system's text for the
// code when the system has one (trailing white space removed).
std::string describeSystemFailure(std::string_view operation, int code);

}  // namespace ovl::platform
