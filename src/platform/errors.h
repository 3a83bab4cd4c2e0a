// Operating-system error texts and the decisions that branch on error codes.
// A failed call is reported as the operation's short description followed by
// " (errno N: text)".
#pragma once

#include <string>

namespace ovl::platform {

// "errno " + code + ": " + the system's text; just "errno " + code when the system has none.
std::string formatSystemError(int code);

// The same text, for callers that embed it in messages of their own.
std::string formatSystemErrorText(int code);

// The system's reason in words a user reads in a sentence about a folder or file: "the storage
// is read-only", "the storage is full", "permission is denied", ...; the system's own text for a
// code without words of its own.
std::string systemErrorReason(int code);

// Throw ToolError(what + " (" + formatSystemError(code) + ")").
[[noreturn]] void throwSystemError(int code, const std::string& what);
[[noreturn]] void raiseSystemError(int code, const std::string& what);

// Reads errno first, then behaves as throwSystemError. Call it right after the failing call.
[[noreturn]] void throwLastSystemError(const std::string& what);

// The device behind a handle has gone away (unplugged, powered off, media removed).
bool isDeviceGoneError(int code);
// The object is held by someone else (a sharing or lock violation).
bool isBusyError(int code);
// Access was refused.
bool isAccessDeniedError(int code);
// The path does not exist.
bool isNotFoundError(int code);
// A data or device error on the medium.
bool isMediaError(int code);
// The operation timed out or was cancelled.
bool isTimeoutError(int code);
// The destination is full.
bool isDiskFullError(int code);
// The request is not supported by this device or file.
bool isUnsupportedError(int code);

}  // namespace ovl::platform
