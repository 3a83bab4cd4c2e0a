// Where the packaged recovery guide and format descriptions are found.
#pragma once

#include <filesystem>

namespace ovl {

// The program's folder or the nearest of its five closest ancestors holding "RECOVERY.md";
// the program's folder when none does; the current folder when the program's folder is unknown.
// A status query that fails for a reason other than not-found throws the filesystem's error.
std::filesystem::path findPackagedRecoveryGuide();
// The same search, starting at the given folder (empty = unknown).
std::filesystem::path findPackagedRecoveryGuideFrom(const std::filesystem::path& start);

}  // namespace ovl
