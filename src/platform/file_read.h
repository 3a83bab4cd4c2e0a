// Positioned reads of an existing file, without a stream buffer in between. Every function
// returns 0 or the errno of the failed call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/durable_file.h"

namespace ovl::platform {

// Opens an existing file for reading only; other readers and writers are not kept out.
int openForReading(const std::filesystem::path& path, FileHandle& out);
// The size of an open file.
int openFileSize(int fd, std::uint64_t& size);
// Reads up to `length` bytes at `offset`; `got` is short only at the end of the file or when
// a read fails (its errno is returned).
int readAt(int fd, std::uint64_t offset, void* data, std::size_t length, std::size_t& got);

}  // namespace ovl::platform
