#include "capture/recovery_guide.h"

#include "core/paths.h"

// The build derives OVL_INSTALLED_GUIDE_FROM_PROGRAM from its install folders.

namespace ovl::capture {
namespace {

// True when the folder holds an entry named "RECOVERY.md" (any kind, a dangling link included).
bool holdsRecoveryGuide(const std::filesystem::path& dir) {
    const auto candidate = dir / "RECOVERY.md";
    std::error_code error;
    const auto status = std::filesystem::symlink_status(candidate, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw std::filesystem::filesystem_error("cannot read the status of", candidate, error);
    }
    return !error && std::filesystem::exists(status);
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
