// Device reads bounded by a timeout. Each read runs on the reader's I/O thread into a buffer
// that thread owns; the caller waits with a deadline and gets the bytes copied out. A read that
// overruns is reported as timed out and keeps the thread and its buffer until the kernel
// returns, so a late transfer can never land in the caller's memory. While such a read is still
// stuck, the next request waits for it within its own timeout and is not issued when it does not
// come back: at most one request per device is ever outstanding.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/block_device.h"

namespace ovl::platform {

class TimedDeviceReader {
public:
    enum class Outcome { done, failed, timedOut };

    struct Result {
        Outcome outcome = Outcome::failed;
        std::uint64_t transferred = 0;  // bytes copied to the caller's buffer (done only)
        int error = 0;                  // errno value; ETIMEDOUT after a timeout
    };

    // Takes over `handle` (closed through the backend once no read uses it any more, or at once
    // when construction fails) and starts the I/O thread; throws ToolError when the thread
    // cannot be started.
    TimedDeviceReader(std::shared_ptr<BlockDeviceBackend> backend, int handle, std::uint64_t bufferAlignment);
    ~TimedDeviceReader();

    TimedDeviceReader(const TimedDeviceReader&) = delete;
    TimedDeviceReader& operator=(const TimedDeviceReader&) = delete;

    Result read(void* buffer, std::uint64_t length, std::uint64_t offset, std::uint32_t timeoutMs);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace ovl::platform
