/*
 * Loads a manifest through a chain of checks in a fixed order: the folder, then the presence, kind
 * and size of two files, then the manifest's checksum, and last the parse. A failing step throws,
 * so readCheckedManifest runs only after the others have passed.
 */
#include "image/archive_layout.h"

#include <string>
#include <string_view>

#include "archive/archive_folder_check.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "archive/manifest_check.h"
#include "base/tool_error.h"
#include "core/paths.h"
#include "core/status_or_throw.h"
#include "platform/folder_boundary.h"

namespace ovl::image {
namespace {

// Missing is tested before the kind because an absent file is not regular either and would get the
// wrong message. A file of exactly `limit` bytes passes.
void requireLayoutFile(const std::filesystem::path& directory, std::string_view name, std::uint64_t limit) {
    const std::filesystem::path path = directory / name;
    const platform::FileStatus status = core::statusOrThrow(path);
    if (status.kind == platform::FileStatus::Kind::missing) {
        throw ToolError(std::string(name) + " is missing from the archive directory " + core::pathToUtf8(directory));
    }
    if (status.kind != platform::FileStatus::Kind::regular) {
        throw ToolError(std::string(name) + " is not a regular file: " + core::pathToUtf8(path));
    }
    if (status.size > limit) throw ToolError("manifest exceeds the reader's 16 MiB limit");
}

}  // namespace

archive::ArchiveManifest loadArchiveLayout(const std::filesystem::path& directory) {
    archive::requireArchiveFolder(directory);
    requireLayoutFile(directory, archive::kManifestFileName, kMaxLayoutManifestBytes);
    requireLayoutFile(directory, archive::kChecksumListName, kMaxLayoutChecksumListBytes);
    std::string detail;
    // Comes after both size checks, so neither file is over its limit when this call starts.
    if (!archive::verifyChecksummedFile(directory, archive::kManifestFileName, detail)) {
        throw ToolError("cannot trust archive layout: " + detail);
    }
    return archive::readCheckedManifest(directory);
}

}  // namespace ovl::image
