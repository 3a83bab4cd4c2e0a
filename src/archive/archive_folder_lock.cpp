#include "archive/archive_folder_lock.h"

#include <string>

#include "base/tool_error.h"
#include "core/paths.h"

namespace ovl::archive {

ArchiveFolderLock::ArchiveFolderLock(const std::filesystem::path& folder, Writer writer) : lock_(folder) {
    if (lock_.state() != platform::DirectoryLock::State::HeldElsewhere) return;
    const int holder = lock_.holderProcessId();
    const std::string who =
        holder > 0 ? "(process " + std::to_string(holder) + ")" : std::string("(its process could not be identified)");
    const std::string shown = core::pathToUtf8(folder);
    if (writer == Writer::Capture) {
        throw ToolError("another capture is running in " + shown + " " + who +
                        "; if it is paused, resume that process instead");
    }
    throw ToolError("another command is writing to " + shown + " " + who + "; run this again when it has finished");
}

}  // namespace ovl::archive
