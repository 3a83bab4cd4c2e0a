// The program's error vocabulary: every expected failure is a ToolError whose message is the
// whole report for the user. The subclasses mark failures that callers treat differently; a
// cancel is a type of its own beside them.
// It sits below every layer, the platform layer included, because every layer throws it.
// Its names live in ovl itself, which every layer's namespace nests in (ovl::core,
// ovl::capture, ...), so every layer names them unqualified.
#pragma once

#include <stdexcept>
#include <string>

namespace ovl {

class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message) : std::runtime_error(message) {}
    explicit ToolError(const char* message) : std::runtime_error(message) {}
};

// The user cancelled: "cancelled by user during " + the step. Deliberately not a ToolError: code
// that tolerates a failure (damaged metadata, an optional step) catches ToolError, and a cancel
// must pass through it to the top level. Whoever catches std::exception or everything must pass
// it on too.
class CancelledError : public std::runtime_error {
public:
    explicit CancelledError(const std::string& message) : std::runtime_error(message) {}
};

// The source device disappeared during a read, or an image file ended early.
class DeviceDisconnectedError : public ToolError {
public:
    explicit DeviceDisconnectedError(const std::string& message) : ToolError(message) {}
    explicit DeviceDisconnectedError(const char* message) : ToolError(message) {}
};

// The source returned nothing for too many whole read blocks in a row.
class SourceUnresponsiveError : public ToolError {
public:
    explicit SourceUnresponsiveError(const std::string& message) : ToolError(message) {}
};

}  // namespace ovl
