#include "platform/error_sentence.h"

#include <cstring>

namespace ovl::platform {

std::string systemErrorSentence(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    std::string text = message != nullptr ? message : "";
    if (text.rfind("Unknown error", 0) == 0) text.clear();
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    const std::string number = "errno " + std::to_string(code);
    return text.empty() ? number : text + " (" + number + ")";
}

}  // namespace ovl::platform
