// Positioned reads of an existing file, without a stream buffer in between. Every function
// returns 0 or the errno of the failed call; a refused path is thrown (RefusedFileError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/durable_file.h"

namespace ovl::platform {

// Opens an existing file for reading only; other readers and writers are not kept out. Nothing
// blocks the open: inside a boundary anything but a regular file is refused, and so is, when
// root runs it, a member that another than its folder's owner may have linked there; outside
// one a pipe or a socket is notRegularFile (checkOpenedForReading, folder_boundary.h).
int openForReading(const std::filesystem::path& path, FileHandle& out);
// Opens an existing regular file for reading by its path relative to `folder`, which no step
// of it (a "..", a link) may leave: EXDEV then; anything but a regular file gives notRegularFile
// without being opened for reading. The path is resolved from the open folder, never by a name
// above it, so a folder reached as /proc/self/fd/N serves as it is. Inside a boundary a file
// root may not take from the folder's owner is refused as openForReading refuses it.
int openBelowFolder(const std::filesystem::path& folder, const std::filesystem::path& relative, FileHandle& out);
// Opens an existing regular file for reading by its path relative to the open folder `folder`,
// following no link on any component (ELOOP) and never leaving the folder (EXDEV); anything but
// a regular file gives notRegularFile without being opened for reading.
int openBelowOpenFolder(int folder, const std::filesystem::path& relative, FileHandle& out);
// The size of an open file.
int openFileSize(int fd, std::uint64_t& size);
// The last modification time of an open file, as std::filesystem::last_write_time gives it.
int openFileModifiedTime(int fd, std::filesystem::file_time_type& modified);
// Reads up to `length` bytes at `offset`; `got` is short only at the end of the file or when
// a read fails (its errno is returned).
int readAt(int fd, std::uint64_t offset, void* data, std::size_t length, std::size_t& got);

}  // namespace ovl::platform
