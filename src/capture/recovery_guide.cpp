#include "capture/recovery_guide.h"

#include "core/paths.h"

namespace ovl {

std::filesystem::path findPackagedRecoveryGuideFrom(const std::filesystem::path& start) {
    if (start.empty()) return std::filesystem::current_path();
    std::filesystem::path dir = start;
    for (int step = 0; step < 6; ++step) {
        const auto candidate = dir / "RECOVERY.md";
        // symlink_status: any kind of entry counts, a dangling link included.
        std::error_code error;
        const auto status = std::filesystem::symlink_status(candidate, error);
        if (error && error != std::errc::no_such_file_or_directory &&
            error != std::errc::not_a_directory) {
            throw std::filesystem::filesystem_error("cannot read the status of", candidate, error);
        }
        if (!error && std::filesystem::exists(status)) return dir;
        const auto parent = dir.parent_path();
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }
    return start;
}

std::filesystem::path findPackagedRecoveryGuide() {
    return findPackagedRecoveryGuideFrom(executableDirectory());
}

}  // namespace ovl
