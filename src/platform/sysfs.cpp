/*
 * Reads, lists and resolves sysfs entries, turning failures into an empty optional, a shorter list
 * or false. The trimmed attribute reader is built on the raw byte reader, which retries a call cut
 * short by a signal unless currentThreadInterrupted returns true.
 */
#include "platform/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/thread_interrupt.h"

namespace ovl::platform {

std::optional<std::string> readSysfsBytes(const std::filesystem::path& path, std::size_t limit) {
    int fd = -1;
    for (;;) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno == EINTR && !currentThreadInterrupted()) continue;
        return std::nullopt;
    }
    std::string bytes;
    char chunk[4096];
    bool failed = false;
    // One read may return less than asked, so this goes on to the end of the file or the limit:
    // with limit 5000, after a full 4096 bytes the next read asks for 904. Longer content is cut
    // without notice.
    while (bytes.size() < limit) {
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
        if (got < 0) {
            if (errno == EINTR && !currentThreadInterrupted()) continue;
            failed = true;
            break;
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return bytes;
}

std::optional<std::string> readSysfsAttribute(const std::filesystem::path& path) {
    auto text = readSysfsBytes(path, 65536);
    if (!text) return std::nullopt;
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    std::size_t begin = 0;
    std::size_t end = text->size();
    while (begin < end && blank((*text)[begin])) ++begin;
    while (end > begin && blank((*text)[end - 1])) --end;
    // " 512\n" gives "512"; an all-blank file gives an empty string, distinct from the nullopt of
    // a failed read.
    return text->substr(begin, end - begin);
}

std::vector<std::string> listSysfsDirectory(const std::filesystem::path& path) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return names;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; this order is by character, so "sda10" precedes "sda2".
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::filesystem::path> resolveSysfsPath(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

bool sysfsEntryExists(const std::filesystem::path& path) {
    std::error_code ec;
    // Links are followed, so a dangling one counts as absent, as does a path whose lookup fails.
    return std::filesystem::exists(path, ec);
}

}  // namespace ovl::platform
