#include "core/written_files.h"

#include <map>
#include <mutex>

#include "core/paths.h"

namespace ovl::core {
namespace {

struct WrittenFile {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    platform::ChangeTime changed;
};

std::mutex writtenGuard;
std::map<std::filesystem::path, WrittenFile>& written() {
    static std::map<std::filesystem::path, WrittenFile> files;
    return files;
}

std::filesystem::path key(const std::filesystem::path& path) { return absolutePathOrGiven(path).lexically_normal(); }

WrittenFile noteOf(const platform::FileStatus& status) { return {status.device, status.node, status.changed}; }

}  // namespace

void noteWrittenFile(const std::filesystem::path& path, int fd) {
    platform::FileStatus status;
    const bool known = platform::openFileStatus(fd, status) == 0;
    const std::lock_guard<std::mutex> lock(writtenGuard);
    if (known) {
        written().insert_or_assign(key(path), noteOf(status));
    } else {
        written().erase(key(path));
    }
}

void noteRenamedFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    platform::FileStatus status;
    const bool known = platform::fileStatus(to, status) == 0 && status.kind == platform::FileStatus::Kind::regular;
    const std::lock_guard<std::mutex> lock(writtenGuard);
    const auto noted = written().find(key(from));
    const bool follows =
        noted != written().end() && known && noted->second.device == status.device && noted->second.node == status.node;
    if (noted != written().end()) written().erase(noted);
    if (follows) {
        written().insert_or_assign(key(to), noteOf(status));
    } else {
        written().erase(key(to));
    }
}

void forgetWrittenFile(const std::filesystem::path& path) {
    const std::lock_guard<std::mutex> lock(writtenGuard);
    written().erase(key(path));
}

bool wasWrittenHere(const std::filesystem::path& path, std::uint64_t device, std::uint64_t node,
                    const platform::ChangeTime& changed) {
    const std::lock_guard<std::mutex> lock(writtenGuard);
    const auto noted = written().find(key(path));
    return noted != written().end() && noted->second.device == device && noted->second.node == node &&
           noted->second.changed == changed;
}

}  // namespace ovl::core
