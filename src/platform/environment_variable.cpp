/*
 * Copies a variable's value before unsetting it, because getenv's pointer refers into the
 * environment itself.
 */
#include "platform/environment_variable.h"

#include <cstdlib>

namespace ovl::platform {

std::optional<std::string> takeEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string taken(value);
    ::unsetenv(name);
    return taken;
}

}  // namespace ovl::platform
