// One variable of the process's environment, read and removed, for a value a parent hands its
// child that the child's own children must not inherit.
#pragma once

#include <optional>
#include <string>

namespace ovl::platform {

// The variable's value, or nothing when it is not set; it is removed from the environment either
// way. Not for use while other threads may read the environment.
std::optional<std::string> takeEnvironmentVariable(const char* name);

}  // namespace ovl::platform
