/*
 * Asks the kernel and the C library for host facts. The queries turn a failure into a fixed
 * fallback value, while fillRandom throws, so no caller goes on with a partly filled buffer.
 */
#include "platform/host.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include <string>
#include <vector>

#include "platform/errors.h"

namespace ovl::platform {

std::string hostName() {
    // The call is told of one byte less than the array holds, so a name cut short still ends in a
    // zero.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown-host";
    return name;
}

std::string osVersionText() {
    struct utsname info {};
    if (uname(&info) != 0 || info.release[0] == '\0') return "Linux";
    return std::string("Linux ") + info.release;
}

std::filesystem::path executablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts a long path silently and adds no terminator, so a result that fills the
        // buffer may be incomplete and is retried with twice the space.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
        }
        if (buffer.size() >= (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::uint64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

void fillRandom(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        // getrandom may return fewer bytes than asked, so each round continues after those already
        // written.
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwLastSystemError("getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace ovl::platform
