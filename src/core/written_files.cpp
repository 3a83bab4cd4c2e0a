/*
 * Keeps a process-wide map from normalized path to the device, node, change time and optional
 * digest a file had when it was last noted. The note, rename and forget functions change the map;
 * both queries go through findWritten, which answers only when the path, identity and change time
 * all match. One mutex guards the map, and each public function takes it before touching an entry.
 */
#include "core/written_files.h"

#include <map>
#include <mutex>
#include <utility>

#include "core/paths.h"

namespace ovl::core {
namespace {

struct WrittenFile {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    platform::ChangeTime changed;
    // Empty stands for "no digest noted"; writtenDigest then returns nothing, while wasWrittenHere
    // still says yes.
    std::string sha256;  // of the bytes written, when noted
};

std::mutex writtenGuard;
// Callers hold writtenGuard for as long as they use the map or a pointer or iterator into it.
std::map<std::filesystem::path, WrittenFile>& written() {
    static std::map<std::filesystem::path, WrittenFile> files;
    return files;
}

// Normalizing is textual, so "/a/./b" and "/a/x/../b" share the key "/a/b" and the lookup needs no
// file to exist.
std::filesystem::path key(const std::filesystem::path& path) { return absolutePathOrGiven(path).lexically_normal(); }

WrittenFile noteOf(const platform::FileStatus& status, std::string sha256 = {}) {
    return {status.device, status.node, status.changed, std::move(sha256)};
}

// The note of the file found at `path` with that identity, when it is the one written there.
const WrittenFile* findWritten(const std::filesystem::path& path, std::uint64_t device, std::uint64_t node,
                               const platform::ChangeTime& changed) {
    const auto noted = written().find(key(path));
    if (noted == written().end() || noted->second.device != device || noted->second.node != node ||
        noted->second.changed != changed) {
        return nullptr;
    }
    return &noted->second;
}

}  // namespace

void noteWrittenFile(const std::filesystem::path& path, int fd, std::string sha256) {
    platform::FileStatus status;
    const bool known = platform::openFileStatus(fd, status) == 0;
    const std::lock_guard<std::mutex> lock(writtenGuard);
    if (known) {
        written().insert_or_assign(key(path), noteOf(status, std::move(sha256)));
    } else {
        // An older note under this path would describe an earlier file, so it is dropped, not
        // kept.
        written().erase(key(path));
    }
}

void noteRenamedFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    platform::FileStatus status;
    const bool known = platform::fileStatus(to, status) == 0 && status.kind == platform::FileStatus::Kind::regular;
    const std::lock_guard<std::mutex> lock(writtenGuard);
    const auto noted = written().find(key(from));
    // The change time is left out of this comparison because the rename itself may alter it; the
    // new note takes the current one from `status`.
    const bool follows =
        noted != written().end() && known && noted->second.device == status.device && noted->second.node == status.node;
    // The digest is copied out before the erase below, which destroys the entry `noted` points to.
    std::string sha256 = follows ? noted->second.sha256 : std::string();
    if (noted != written().end()) written().erase(noted);
    if (follows) {
        written().insert_or_assign(key(to), noteOf(status, std::move(sha256)));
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
    return findWritten(path, device, node, changed) != nullptr;
}

std::optional<std::string> writtenDigest(const std::filesystem::path& path, std::uint64_t device, std::uint64_t node,
                                         const platform::ChangeTime& changed) {
    const std::lock_guard<std::mutex> lock(writtenGuard);
    const WrittenFile* noted = findWritten(path, device, node, changed);
    if (noted == nullptr || noted->sha256.empty()) return std::nullopt;
    return noted->sha256;
}

}  // namespace ovl::core
