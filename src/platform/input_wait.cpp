/*
 * Polls one descriptor and reads it once only when poll reports something, handing failures back
 * as errno values. A negative waitMs would wait without limit.
 */
#include "platform/input_wait.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace ovl::platform {

int readWithin(int fd, void* data, std::size_t length, std::size_t& got, int waitMs) {
    got = 0;
    pollfd wanted{};
    wanted.fd = fd;
    wanted.events = POLLIN;
    const int ready = ::poll(&wanted, 1, waitMs);
    if (ready < 0) return errno != 0 ? errno : EIO;
    if (ready == 0) return ETIMEDOUT;
    // A closed pipe also wakes poll, and read then gives 0 bytes, the end of the input.
    const ssize_t n = ::read(fd, data, length);
    if (n < 0) return errno != 0 ? errno : EIO;
    got = static_cast<std::size_t>(n);
    return 0;
}

}  // namespace ovl::platform
