// The message of the ToolError an action throws, or "" when it throws none: tests compare it
// with the exact text the user would read.
#pragma once

#include <functional>
#include <string>

#include "base/tool_error.h"

namespace ovl::test {

inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

}  // namespace ovl::test
