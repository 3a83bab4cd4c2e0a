#include "capture/archive_folder/archive_member.h"

#include <system_error>

#include "base/tool_error.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::capture {

int memberStatus(const std::filesystem::path& path, platform::FileStatus& out) {
    const int error = platform::fileStatus(path, out);
    if (error != 0 || out.kind != platform::FileStatus::Kind::link) return error;
    return platform::linkStandingAt(path);
}

void throwMemberError(int code, const std::string& what) {
    if (platform::isRefusal(code)) platform::throwSystemError(code, what);
    throw ToolError(what + ": " + std::generic_category().message(code));
}

void throwFilesystemError(const char* call, const std::filesystem::path& path, int code) {
    if (platform::isRefusal(code)) platform::throwSystemError(code, call);
    throw std::filesystem::filesystem_error(call, path, std::error_code(code, std::generic_category()));
}

}  // namespace ovl::capture
