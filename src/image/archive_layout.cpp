#include "image/archive_layout.h"

#include <string>

#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "base/tool_error.h"
#include "integrity/manifest_check.h"

namespace ovl::image {
namespace {

bool regularWithin(const std::filesystem::path& path, std::uint64_t limit) {
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) return false;
    return std::filesystem::file_size(path) <= limit;
}

}  // namespace

ArchiveManifest loadArchiveLayout(const std::filesystem::path& directory) {
    if (!regularWithin(directory / kManifestFileName, kMaxLayoutManifestBytes) ||
        !regularWithin(directory / kChecksumListName, kMaxLayoutChecksumListBytes)) {
        throw ToolError("manifest exceeds the reader's 16 MiB limit");
    }
    std::string detail;
    if (!verifyChecksummedFile(directory, kManifestFileName, detail)) {
        throw ToolError("cannot trust archive layout: " + detail);
    }
    return readCheckedManifest(directory);
}

}  // namespace ovl::image
