#include "archive/listed_files_check.h"

#include <string>
#include <utility>
#include <vector>

#include "archive/archive_manifest.h"
#include "archive/bounded_file.h"
#include "archive/checksum_list.h"
#include "archive/checksum_list_text.h"
#include "archive/checksum_lookup.h"
#include "archive/manifest_signature_table.h"
#include "base/tool_error.h"
#include "core/control.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"

namespace ovl::archive {
namespace {

// Files a command writes whole and lists only at its end: one stopped in between leaves the file
// new and its listed digest old, which that command, run again, mends.
constexpr std::pair<std::string_view, std::string_view> kListedLastBy[] = {
    {kManifestFileName, "sign"},
    {kDetachedSignatureFileName, "sign"},
    {"files.sha256", "index-files"},
    {"files.skipped.txt", "index-files"},
};

// Only an archive that holds a signature can have been left so by a stopped sign: in any other,
// a changed manifest.toml was changed by someone else.
bool holdsSignature(const std::filesystem::path& archiveDir, const ManifestSignature& signature) {
    if (!signature.scheme.empty() || !signature.file.empty() || !signature.signer_fingerprint.empty()) return true;
    platform::FileStatus status;
    return platform::fileStatus(archiveDir / kDetachedSignatureFileName, status) == 0 &&
           status.kind != platform::FileStatus::Kind::missing;
}

std::string wayOutFor(const std::filesystem::path& archiveDir, std::string_view listed, std::string_view command,
                      const ManifestSignature& signature) {
    std::string wayOut = "; ";
    for (const auto& [name, writer] : kListedLastBy) {
        if (name != listed) continue;
        if (writer == "sign" && !holdsSignature(archiveDir, signature)) continue;
        wayOut += "if " + std::string(writer) + " was stopped before it ended, run " + std::string(writer) +
                  " again; otherwise ";
    }
    return wayOut + "take it from another copy of this archive, then run " + std::string(command) + " again";
}

}  // namespace

void requireListedFilesUnchanged(const std::filesystem::path& archiveDir,
                                 const std::function<bool(std::string_view)>& rewritten, std::string_view command,
                                 const ManifestSignature& signature) {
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
            const std::string wayOut =
                command.empty() ? std::string() : wayOutFor(archiveDir, line.path, command, signature);
            throw ToolError("refusing to replace MANIFEST.sha256 because " + problem + wayOut);
        }
    }
}

}  // namespace ovl::archive
