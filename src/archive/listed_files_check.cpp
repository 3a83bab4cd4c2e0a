#include "archive/listed_files_check.h"

#include <string>
#include <vector>

#include "archive/bounded_file.h"
#include "archive/checksum_list.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "base/tool_error.h"
#include "core/control.h"
#include "core/paths.h"

namespace ovl::archive {

void requireListedFilesUnchanged(const std::filesystem::path& archiveDir,
                                 const std::function<bool(std::string_view)>& rewritten, std::string_view command) {
    std::string text;
    int error = 0;
    if (readOwnFileBounded(archiveDir, kChecksumListName, kMaxChecksumListBytes, text, error) !=
        BoundedReadStatus::ok) {
        throw ToolError("refusing to replace MANIFEST.sha256 because the prior list cannot be read");
    }
    std::string reason;
    const std::vector<ChecksumLine> lines = parseStrictChecksumList(text, reason);
    if (!reason.empty()) throw ToolError("refusing to replace MANIFEST.sha256 because " + reason);
    for (const ChecksumLine& line : lines) {
        if (rewritten(line.path)) continue;
        core::throwIfCancelled("checksum list check");
        std::string problem;
        if (!verifyChecksummedFile(archiveDir, core::pathFromUtf8(line.path), problem)) {
            std::string wayOut;
            if (!command.empty()) {
                wayOut = "; take it from another copy of this archive, then run " + std::string(command) + " again";
            }
            throw ToolError("refusing to replace MANIFEST.sha256 because " + problem + wayOut);
        }
    }
}

}  // namespace ovl::archive
