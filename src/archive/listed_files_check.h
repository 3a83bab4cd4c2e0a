// The check before a command rebuilds "MANIFEST.sha256" of an existing archive: every file the
// prior list names that the command did not rewrite itself must still hold its listed bytes, so
// that damage is never blessed into the new list.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "archive/archive_manifest.h"

namespace ovl::archive {

// `rewritten` says which listed (archive-relative) names the command replaces. Throws
// "refusing to replace MANIFEST.sha256 because " + the reason; CancelledError between files.
// Given `command`, a listed file that is missing or differs is refused with the way out:
// "; take it from another copy of this archive, then run " + command + " again"; for a file that
// sign or index-files writes before it rebuilds the list (manifest.toml and its detached signature,
// files.sha256 and files.skipped.txt), "; if " + that command + " was stopped before it ended, run "
// + that command + " again; otherwise take it ...". sign is named only for an archive that holds
// a signature: manifest.toml.p7s stands in it, or `signature` (the manifest's [signature] table)
// declares one.
void requireListedFilesUnchanged(const std::filesystem::path& archiveDir,
                                 const std::function<bool(std::string_view)>& rewritten, std::string_view command = {},
                                 const ManifestSignature& signature = {});

}  // namespace ovl::archive
