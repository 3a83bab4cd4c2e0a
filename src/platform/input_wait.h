// Reading what a person types (or a pipe delivers) without waiting on it for good: a read that
// gives up after a while when nothing has come, so that its caller can look for a cancel between
// tries.
#pragma once

#include <cstddef>

namespace ovl::platform {

// The descriptor of the process's standard input.
constexpr int kStandardInput = 0;

// Waits at most `waitMs` for input on `fd`, then reads what there is, up to `length` bytes:
// 0 with `got` bytes (0 at the end of the input); ETIMEDOUT when nothing came in time; EINTR when
// a signal came first; the errno of a failed wait or read otherwise.
int readWithin(int fd, void* data, std::size_t length, std::size_t& got, int waitMs);

}  // namespace ovl::platform
