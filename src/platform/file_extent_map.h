// Where a file's bytes lie on the block device that holds its filesystem, as the filesystem
// reports it (FIEMAP), and the facts needed to trust that answer: which device the file lives
// on and the filesystem's block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ovl::platform {

struct FileExtent {
    std::uint64_t logical = 0;   // byte offset in the file
    std::uint64_t physical = 0;  // byte offset on the filesystem's block device
    std::uint64_t length = 0;
    bool located = true;  // false when the filesystem does not know the position yet
};

struct FileExtentMap {
    int error = 0;               // errno of the failed open or request; extents found before it are kept
    std::uint64_t deviceId = 0;  // of the filesystem holding the file
    bool complete = false;       // the last extent was reached within the budget
    std::vector<FileExtent> extents;
};

// The file's extents in file order, at most `maxExtents` of them. The file is opened for
// reading without following a final link and without touching its access time where allowed;
// nothing is flushed, so blocks still waiting to be written show as not located.
FileExtentMap readFileExtentMap(const std::filesystem::path& file, std::size_t maxExtents);

// The device id of the filesystem holding the path (following links); empty when it cannot be
// queried.
std::optional<std::uint64_t> fileSystemDeviceId(const std::filesystem::path& path);

// The device id that a filesystem on the block device major:minor reports for its files.
std::uint64_t blockDeviceId(std::uint32_t major, std::uint32_t minor);

// The filesystem's fundamental block size; empty when it cannot be queried.
std::optional<std::uint64_t> fileSystemBlockSize(const std::filesystem::path& path);

}  // namespace ovl::platform
