/*
 * Turns an error number into a thrown exception through the generic category, either as message
 * text or with path and code kept.
 */
#include "capture/archive_folder/archive_member.h"

#include <system_error>

#include "base/tool_error.h"

namespace ovl::capture {

void throwMemberError(int code, const std::string& what) {
    throw ToolError(what + ": " + std::generic_category().message(code));
}

void throwFilesystemError(const char* call, const std::filesystem::path& path, int code) {
    throw std::filesystem::filesystem_error(call, path, std::error_code(code, std::generic_category()));
}

}  // namespace ovl::capture
