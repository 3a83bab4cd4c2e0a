/*
 * Turns errno values into message text, exceptions and yes-or-no classes. Both throwing functions
 * end in throwSystemError, which appends formatSystemError's text in parentheses to the caller's
 * words. The predicates look at the code alone, and their classes may overlap.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

#include "base/tool_error.h"
#include "platform/durable_file.h"

namespace ovl::platform {

std::string formatSystemError(int code) {
    // This value is negative and no errno, so it is caught before the system is asked for a text.
    if (code == notRegularFile) return "not a regular file";
    std::string text = "errno " + std::to_string(code);
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    // A code without a system text keeps just its number, while ENOSPC gives "errno 28: No space
    // left on device".
    if (message != nullptr && *message != '\0' && std::strncmp(message, "Unknown error", 13) != 0) {
        text += ": ";
        text += message;
    }
    return text;
}

std::string formatSystemErrorText(int code) { return formatSystemError(code); }

// Gives a clause without the number for common storage failures; other codes fall back to the
// system's own text.
std::string systemErrorReason(int code) {
    switch (code) {
        case EROFS:
            return "the storage is read-only";
        case ENOSPC:
            return "the storage is full";
        case EDQUOT:
            return "the disk quota is used up";
        case EACCES:
        case EPERM:
            return "permission is denied";
        case ENOENT:
            return "no such file or folder";
        case EIO:
            return "the storage reported an input/output error";
        default:
            break;
    }
    char buffer[256];
    const char* message = strerror_r(code, buffer, sizeof buffer);
    if (message == nullptr || *message == '\0') return "errno " + std::to_string(code);
    return message;
}

void throwSystemError(int code, const std::string& what) {
    throw ToolError(what + " (" + formatSystemError(code) + ")");
}

void raiseSystemError(int code, const std::string& what) { throwSystemError(code, what); }

void throwLastSystemError(const std::string& what) {
    // Saved first, since the calls that build the message may change errno.
    const int code = errno;
    throwSystemError(code, what);
}

// ENOENT counts here as well as in isNotFoundError, so a caller that tells the two apart must mind
// the order of its tests.
bool isDeviceGoneError(int code) {
    return code == ENODEV || code == ENXIO || code == ENOMEDIUM || code == ESHUTDOWN || code == ENOENT;
}

bool isBusyError(int code) { return code == EBUSY; }
bool isAccessDeniedError(int code) { return code == EACCES || code == EPERM; }
bool isNotFoundError(int code) { return code == ENOENT; }
bool isMediaError(int code) { return code == EIO; }
// A cancelled request is classed with one that ran out of time.
bool isTimeoutError(int code) { return code == ETIMEDOUT || code == ECANCELED; }
bool isDiskFullError(int code) { return code == ENOSPC; }
bool isUnsupportedError(int code) { return code == ENOTTY || code == EOPNOTSUPP || code == EINVAL; }

}  // namespace ovl::platform
