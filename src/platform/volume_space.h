// Free and total space of the filesystem that holds a path, and the file names it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ovl::platform {

struct VolumeSpace {
    std::uint64_t freeBytes = 0;  // available to the caller (what an unprivileged write may use)
    std::uint64_t totalBytes = 0;
};

// Empty when the filesystem cannot be asked.
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path);
// The same with the reason: 0 or the errno of the query.
int volumeSpace(const std::filesystem::path& path, VolumeSpace& out);

// The longest file name, in bytes, that the filesystem holding the folder `folder` accepts;
// 255 when it cannot be asked.
std::size_t maxFileNameBytes(const std::filesystem::path& folder);

}  // namespace ovl::platform
