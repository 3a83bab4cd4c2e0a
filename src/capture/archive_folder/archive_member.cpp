#include "capture/archive_folder/archive_member.h"

#include <system_error>

#include "base/tool_error.h"
#include "platform/errors.h"
#include "platform/durable_file.h"

namespace ovl::capture {

int memberStatus(const std::filesystem::path& path, platform::FileStatus& out) {
    const int error = platform::fileStatus(path, out);
    if (error != 0 || out.kind != platform::FileStatus::Kind::link || !platform::isInsideBoundary(path)) return error;
    // Opening it as a folder is refused before anything is touched, and never waits on a pipe
    // swapped in meanwhile; the refusal then names the path.
    platform::FileHandle refused;
    const int opened = platform::openFolder(path, refused);
    // Replaced by something else in between: that is looked at instead.
    return opened != 0 ? opened : platform::fileStatus(path, out);
}

void throwMemberError(int code, const std::string& what) {
    if (code == platform::throughLink) platform::throwSystemError(code, what);
    throw ToolError(what + ": " + std::generic_category().message(code));
}

void throwFilesystemError(const char* call, const std::filesystem::path& path, int code) {
    if (code == platform::throughLink) platform::throwSystemError(code, call);
    throw std::filesystem::filesystem_error(call, path, std::error_code(code, std::generic_category()));
}

platform::FileStatus entryStatus(const std::filesystem::path& path) {
    platform::FileStatus status;
    const int error = platform::fileStatus(path, status);
    if (error != 0) throwFilesystemError("symlink_status", path, error);
    return status;
}

}  // namespace ovl::capture
