#include "platform/errors.h"

#include <cerrno>
#include <cstring>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/folder_boundary.h"

namespace ovl::platform {

std::string formatSystemError(int code) {
    if (code == notRegularFile) return "not a regular file";
    if (code == throughLink) return "archive member path passes through a symbolic link: " + lastRefusedPath();
    if (code == notRegularMember) return "archive member is not a regular file: " + lastRefusedPath();
    if (code == foreignLinkedMember) {
        return "archive member has more than one link and is not owned by the archive folder's owner: " +
               lastRefusedPath();
    }
    if (code == linkedFileInPlace) {
        return "refusing to write in place to a file with more than one link: " + lastRefusedPath();
    }
    std::string text = "errno " + std::to_string(code);
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    if (message != nullptr && *message != '\0' && std::strncmp(message, "Unknown error", 13) != 0) {
        text += ": ";
        text += message;
    }
    return text;
}

std::string formatSystemErrorText(int code) { return formatSystemError(code); }

void throwSystemError(int code, const std::string& what) {
    // A refusal names the path itself; what was being done with it adds nothing.
    if (isRefusal(code)) throw ToolError(formatSystemError(code));
    throw ToolError(what + " (" + formatSystemError(code) + ")");
}

void raiseSystemError(int code, const std::string& what) { throwSystemError(code, what); }

void throwLastSystemError(const std::string& what) {
    const int code = errno;
    throwSystemError(code, what);
}

bool isDeviceGoneError(int code) {
    return code == ENODEV || code == ENXIO || code == ENOMEDIUM || code == ESHUTDOWN || code == ENOENT;
}

bool isBusyError(int code) { return code == EBUSY; }
bool isAccessDeniedError(int code) { return code == EACCES || code == EPERM; }
bool isNotFoundError(int code) { return code == ENOENT; }
bool isMediaError(int code) { return code == EIO; }
bool isTimeoutError(int code) { return code == ETIMEDOUT || code == ECANCELED; }
bool isDiskFullError(int code) { return code == ENOSPC; }
bool isUnsupportedError(int code) { return code == ENOTTY || code == EOPNOTSUPP || code == EINVAL; }

}  // namespace ovl::platform
