#include "platform/system_failure.h"

#include <cstring>

namespace ovl::platform {

std::string describeSystemFailure(std::string_view operation, int code) {
    std::string text(operation);
    text += " failed (errno ";
    text += std::to_string(code);
    text += ")";
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    if (message == nullptr || std::strncmp(message, "Unknown error", 13) == 0) return text;
    std::string_view system(message);
    while (!system.empty() && std::strchr(" \t\r\n\v\f", system.back()) != nullptr) system.remove_suffix(1);
    if (!system.empty()) {
        text += ": ";
        text += system;
    }
    return text;
}

}  // namespace ovl::platform
