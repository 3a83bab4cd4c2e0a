#include "platform/timed_device_reader.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/tool_error.h"
#include "platform/errors.h"

namespace ovl::platform {

struct TimedDeviceReader::Shared {
    std::shared_ptr<BlockDeviceBackend> backend;
    int handle = -1;
    std::uint64_t alignment = 4096;

    std::mutex mutex;
    std::condition_variable changed;
    bool quit = false;
    bool pending = false;  // a request waits for the thread
    bool busy = false;     // the thread owns the buffer (request taken, not yet finished)
    std::uint64_t requestLength = 0;
    std::uint64_t requestOffset = 0;
    std::uint64_t issued = 0;    // serial of the last request handed over
    std::uint64_t finished = 0;  // serial of the last request that came back
    DeviceReadOutcome outcome;

    void* buffer = nullptr;  // touched by the caller only while !busy
    std::uint64_t capacity = 0;

    ~Shared() {
        std::free(buffer);
        if (backend) backend->close(handle);
    }

    bool reserve(std::uint64_t length) {
        if (length <= capacity) return true;
        const std::uint64_t rounded = (length + alignment - 1) / alignment * alignment;
        void* grown = std::aligned_alloc(alignment, rounded);
        if (grown == nullptr) return false;
        std::free(buffer);
        buffer = grown;
        capacity = rounded;
        return true;
    }
};

namespace {

void serve(std::shared_ptr<TimedDeviceReader::Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->quit || shared->pending; });
        if (shared->quit) return;
        shared->pending = false;
        shared->busy = true;
        const std::uint64_t length = shared->requestLength;
        const std::uint64_t offset = shared->requestOffset;
        const std::uint64_t serial = shared->issued;
        lock.unlock();

        DeviceReadOutcome outcome;
        if (!shared->reserve(length)) {
            outcome.error = ENOMEM;
        } else {
            outcome = shared->backend->readAt(shared->handle, shared->buffer, length, offset);
        }

        lock.lock();
        shared->outcome = outcome;
        shared->finished = serial;
        shared->busy = false;
        shared->changed.notify_all();
    }
}

}  // namespace

TimedDeviceReader::TimedDeviceReader(std::shared_ptr<BlockDeviceBackend> backend, int handle,
                                     std::uint64_t bufferAlignment) {
    try {
        shared_ = std::make_shared<Shared>();
    } catch (...) {
        backend->close(handle);
        throw;
    }
    // From here on the shared state closes the handle, on failure too.
    shared_->backend = std::move(backend);
    shared_->handle = handle;
    shared_->alignment = bufferAlignment < 4096 ? 4096 : bufferAlignment;
    try {
        std::thread(serve, shared_).detach();
    } catch (const std::system_error& e) {
        throwSystemError(e.code().value(), "start the I/O thread for device reads");
    }
}

TimedDeviceReader::~TimedDeviceReader() {
    // The thread holds its own share: a read stuck in the kernel keeps the handle and buffer
    // alive and the thread leaves as soon as that read returns.
    std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
    shared_->changed.notify_all();
}

TimedDeviceReader::Result TimedDeviceReader::read(void* buffer, std::uint64_t length, std::uint64_t offset,
                                                  std::uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(shared_->mutex);
    Result result;

    // A read abandoned earlier may still hold the thread.
    if (!shared_->changed.wait_until(lock, deadline, [&] { return !shared_->busy && !shared_->pending; })) {
        result.outcome = Outcome::timedOut;
        result.error = ETIMEDOUT;
        return result;
    }

    const std::uint64_t serial = ++shared_->issued;
    shared_->requestLength = length;
    shared_->requestOffset = offset;
    shared_->pending = true;
    shared_->changed.notify_all();

    if (!shared_->changed.wait_until(lock, deadline, [&] { return shared_->finished == serial; })) {
        shared_->pending = false;  // withdrawn if the thread has not taken it yet
        result.outcome = Outcome::timedOut;
        result.error = ETIMEDOUT;
        return result;
    }

    const DeviceReadOutcome& outcome = shared_->outcome;
    if (outcome.error != 0) {
        result.outcome = Outcome::failed;
        result.error = outcome.error;
        return result;
    }
    const std::uint64_t transferred = outcome.transferred < length ? outcome.transferred : length;
    if (transferred > 0) std::memcpy(buffer, shared_->buffer, transferred);
    result.outcome = Outcome::done;
    result.transferred = transferred;
    return result;
}

}  // namespace ovl::platform
