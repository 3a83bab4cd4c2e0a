#include "archive/archive_folder_lock.h"

#include <string>

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/process_id.h"

namespace ovl::archive {
namespace {

std::string holderText(int holder) {
    return holder > 0 ? "(process " + std::to_string(holder) + ")"
                      : std::string("(its process could not be identified)");
}

std::string writingText(const std::filesystem::path& folder, int holder) {
    return "another command is writing to " + core::pathToUtf8(folder) + " " + holderText(holder) +
           "; run this again when it has finished";
}

}  // namespace

ArchiveFolderLock::ArchiveFolderLock(const std::filesystem::path& folder, Writer writer) : lock_(folder) {
    if (lock_.state() != platform::DirectoryLock::State::HeldElsewhere) return;
    const int holder = lock_.holderProcessId();
    if (writer == Writer::Capture) {
        throw ToolError("another capture is running in " + core::pathToUtf8(folder) + " " + holderText(holder) +
                        "; if it is paused, resume that process instead");
    }
    throw ToolError(writingText(folder, holder));
}

std::optional<std::string> anotherWriterOf(const std::filesystem::path& folder) {
    const std::optional<int> holder = platform::directoryLockHolder(folder);
    if (!holder || (*holder != 0 && *holder == platform::parentProcessId())) return std::nullopt;
    return writingText(folder, *holder);
}

void refuseWhileAnotherWrites(const std::filesystem::path& folder) {
    if (const std::optional<std::string> refusal = anotherWriterOf(folder)) throw ToolError(*refusal);
}

}  // namespace ovl::archive
