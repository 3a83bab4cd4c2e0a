// Free and total space of the filesystem that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ovl::platform {

struct VolumeSpace {
    std::uint64_t freeBytes = 0;   // available to the caller (what an unprivileged write may use)
    std::uint64_t totalBytes = 0;
};

// Empty when the filesystem cannot be asked.
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path);

}  // namespace ovl::platform
