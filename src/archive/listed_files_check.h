// The check before a command rebuilds "MANIFEST.sha256" of an existing archive: every file the
// prior list names that the command did not rewrite itself must still hold its listed bytes, so
// that damage is never blessed into the new list.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace ovl::archive {

// `rewritten` says which listed (archive-relative) names the command replaces. Throws
// "refusing to replace MANIFEST.sha256 because " + the reason; CancelledError between files.
void requireListedFilesUnchanged(const std::filesystem::path& archiveDir,
                                 const std::function<bool(std::string_view)>& rewritten);

}  // namespace ovl::archive
