/*
 * Turns a file's bytes into a hex digest through one routine shared by the algorithms and limits.
 * The path functions open the file and hold its handle until the digest is made; the open-file
 * functions borrow the caller's descriptor and use the path only in messages. Each call starts a
 * new hasher, which hashOpen finishes only after a read without error and within the limit.
 */
#include "archive/file_hash.h"

#include "base/tool_error.h"
#include "core/paths.h"
#include "platform/errors.h"
#include "platform/file_read.h"

namespace ovl::archive {
namespace {

// The digest of at most `limit` bytes, or nothing when the file holds more.
template <typename Hasher>
std::optional<std::string> hashOpen(int fd, const std::filesystem::path& path, Hasher& hasher, std::uint64_t limit) {
    const std::string shown = core::pathToUtf8(path);
    core::LimitedRead read;
    const int error = core::readLimited(
        fd, limit, "hashing " + shown,
        [&hasher](const unsigned char* data, std::size_t length) {
            hasher.update(data, length);
            return 0;
        },
        read);
    // The hasher has already taken in the blocks before the failure, so throwing here drops that
    // partial state.
    if (error != 0) {
        throw ToolError("error reading " + shown + " for hashing (" + platform::formatSystemError(error) + ")");
    }
    // With a limit of 10, a file of 11 bytes gives nothing and one of exactly 10 gives its digest.
    if (read.beyondLimit) return std::nullopt;
    return hasher.finishHex();
}

platform::FileHandle openForHashing(const std::filesystem::path& path) {
    platform::FileHandle file;
    if (platform::openForReading(path, file) != 0) {
        throw ToolError("failed to open for hashing: " + core::pathToUtf8(path));
    }
    return file;
}

}  // namespace

std::string sha256File(const std::filesystem::path& path) {
    const platform::FileHandle file = openForHashing(path);
    return sha256OpenFile(file.get(), path);
}

std::string sha256OpenFile(int fd, const std::filesystem::path& shown) {
    core::Sha256 hasher;
    // Without a limit hashOpen either throws or returns a value, which the dereference relies on.
    return *hashOpen(fd, shown, hasher, core::kNoReadLimit);
}

std::optional<std::string> sha256OpenFileWithin(int fd, const std::filesystem::path& shown, std::uint64_t limit) {
    core::Sha256 hasher;
    return hashOpen(fd, shown, hasher, limit);
}

std::optional<std::string> sha256FileWithin(const std::filesystem::path& path, std::uint64_t limit) {
    const platform::FileHandle file = openForHashing(path);
    return sha256OpenFileWithin(file.get(), path, limit);
}

std::string hashFile(const std::filesystem::path& path, core::HashAlgorithm algorithm) {
    const platform::FileHandle file = openForHashing(path);
    core::Digest hasher(algorithm);
    return *hashOpen(file.get(), path, hasher, core::kNoReadLimit);
}

}  // namespace ovl::archive
