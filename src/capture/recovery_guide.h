// Where the packaged recovery guide and format descriptions are found.
#pragma once

#include <filesystem>

namespace ovl::capture {

// The guide folder of an installed copy, relative to the program's folder: share/ostrandvale
// under the install prefix ("../share/ostrandvale" for a program in <prefix>/bin), as the build
// installs it.
std::filesystem::path installedGuideFolderFromProgram();

// The program's folder, then the installed guide folder, then the program folder's five closest
// ancestors: the first holding "RECOVERY.md"; the program's folder when none does; the current
// folder when the program's folder is unknown. A status query that fails for a reason other than
// not-found throws the filesystem's error.
std::filesystem::path findPackagedRecoveryGuide();
// The same search, starting at the given folder (empty = unknown), with the installed guide
// folder given relative to it (empty = none).
std::filesystem::path findPackagedRecoveryGuideFrom(const std::filesystem::path& start,
                                                    const std::filesystem::path& installedFromStart = {});

}  // namespace ovl::capture
