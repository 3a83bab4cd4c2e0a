#include "capture/recovery_guide.h"

#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "platform/folder_boundary.h"

// The build derives OVL_INSTALLED_GUIDE_FROM_PROGRAM from its install folders.

namespace ovl::capture {
namespace {

// True when the folder holds an entry named "RECOVERY.md" (any kind, a dangling link included).
bool holdsRecoveryGuide(const std::filesystem::path& dir) {
    const auto candidate = dir / "RECOVERY.md";
    platform::FileStatus status;
    const int error = platform::fileStatus(candidate, status);
    if (error == ENOTDIR) return false;
    if (error != 0) {
        throw std::filesystem::filesystem_error("cannot read the status of", candidate,
                                                std::error_code(error, std::generic_category()));
    }
    return status.kind != platform::FileStatus::Kind::missing;
}

}  // namespace

std::filesystem::path installedGuideFolderFromProgram() { return OVL_INSTALLED_GUIDE_FROM_PROGRAM; }

std::filesystem::path findPackagedRecoveryGuideFrom(const std::filesystem::path& start,
                                                    const std::filesystem::path& installedFromStart) {
    if (start.empty()) return std::filesystem::current_path();
    if (holdsRecoveryGuide(start)) return start;
    // An installed program keeps its data apart from its folder of programs.
    if (!installedFromStart.empty()) {
        const auto installed = (start / installedFromStart).lexically_normal();
        if (holdsRecoveryGuide(installed)) return installed;
    }
    std::filesystem::path dir = start;
    for (int step = 1; step < 6; ++step) {
        const auto parent = dir.parent_path();
        if (parent == dir || parent.empty()) break;
        dir = parent;
        if (holdsRecoveryGuide(dir)) return dir;
    }
    return start;
}

std::filesystem::path findPackagedRecoveryGuide() {
    return findPackagedRecoveryGuideFrom(core::executableDirectory(), installedGuideFolderFromProgram());
}

}  // namespace ovl::capture
