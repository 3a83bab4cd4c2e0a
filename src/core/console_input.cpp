/*
 * Refills a stream buffer from a descriptor in waits of at most 200 ms, checking for a cancel
 * before each one. A cancel, a read error and the real end of input all reach the stream as end of
 * file.
 */
#include "core/console_input.h"

#include <cerrno>
#include <chrono>

#include "core/control.h"
#include "platform/input_wait.h"

namespace ovl::core {
namespace {

// The longest a prompt waits between two looks for a cancel.
constexpr auto kCancelLookInterval = std::chrono::milliseconds(200);

}  // namespace

CancellableInputBuffer::int_type CancellableInputBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
        if (isCancelRequested()) return traits_type::eof();
        std::size_t got = 0;
        const int error = platform::readWithin(fd_, buffer_.data(), buffer_.size(), got,
                                               static_cast<int>(kCancelLookInterval.count()));
        // Neither means the input ended: go round again, past the cancel check.
        if (error == ETIMEDOUT || error == EINTR) continue;
        if (error != 0 || got == 0) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }
}

}  // namespace ovl::core
