#include "core/written_files.h"

#include <mutex>
#include <set>
#include <utility>

#include "platform/folder_boundary.h"

namespace ovl::core {
namespace {

std::mutex writtenGuard;
std::set<std::pair<std::uint64_t, std::uint64_t>>& written() {
    static std::set<std::pair<std::uint64_t, std::uint64_t>> files;
    return files;
}

}  // namespace

void noteWrittenFile(int fd) {
    platform::FileStatus status;
    if (platform::openFileStatus(fd, status) != 0) return;
    const std::lock_guard<std::mutex> lock(writtenGuard);
    written().emplace(status.device, status.node);
}

bool wasWrittenHere(std::uint64_t device, std::uint64_t node) {
    const std::lock_guard<std::mutex> lock(writtenGuard);
    return written().contains({device, node});
}

}  // namespace ovl::core
