/*
 * Separates the platform's refusals from ordinary query errors: a refusal leaves as an exception,
 * while other errors go back to the caller as a number or, in statusOrThrow, as a
 * filesystem_error.
 */
#include "core/member_refusal.h"

#include <system_error>

#include "platform/durable_file.h"
#include "platform/errors.h"

namespace ovl::core {

void throwIfRefused(int error) {
    if (platform::isRefusal(error)) platform::throwSystemError(error, {});
}

void refuseLinkInsideBoundary(const std::filesystem::path& path) { throwIfRefused(platform::linkStandingAt(path)); }

int statusRefusingLinks(const std::filesystem::path& path, platform::FileStatus& out) {
    const int error = platform::fileStatus(path, out);
    throwIfRefused(error);
    // Outside a boundary this call returns, and the caller gets 0 with the link described in out.
    if (error == 0 && out.kind == platform::FileStatus::Kind::link) refuseLinkInsideBoundary(path);
    return error;
}

platform::FileStatus statusOrThrow(const std::filesystem::path& path) {
    platform::FileStatus status;
    const int error = platform::fileStatus(path, status);
    if (error != 0) {
        // Has to come first, or a refusal would leave as a filesystem_error and lose its own
        // wording.
        throwIfRefused(error);
        throw std::filesystem::filesystem_error("symlink_status", path,
                                                std::error_code(error, std::generic_category()));
    }
    return status;
}

}  // namespace ovl::core
