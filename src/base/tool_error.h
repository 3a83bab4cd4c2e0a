// The program's error vocabulary: every expected failure is a ToolError whose message is the
// whole report for the user. The subclasses mark failures that callers treat differently; a
// cancel is a type of its own beside them.
// It sits below every layer, the platform layer included, because every layer throws it.
// Its names live in ovl itself, which every layer's namespace nests in (ovl::core,
// ovl::capture, ...), so every layer names them unqualified.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace ovl {

class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message) : std::runtime_error(message) {}
    explicit ToolError(const char* message) : std::runtime_error(message) {}
};

// The user cancelled: "cancelled by user during " + the step. Deliberately no ToolError, and no
// std::exception either: code that tolerates a failure (damaged metadata, an optional step)
// catches ToolError or std::exception, and a cancel must pass through both to the top level.
// Only a catch of everything sees it, and such a catch passes it on. what() gives the message,
// as an exception's does.
class CancelledError {
public:
    explicit CancelledError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept { return message_.c_str(); }

private:
    std::string message_;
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
