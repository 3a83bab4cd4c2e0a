// One volume of an image: where it lies and what the driver registry named it.
#pragma once

#include <cstdint>
#include <string>

namespace ovl::volumes {

struct ImageVolume {
    std::int32_t number = 0;   // 1-based position in the volume list
    std::uint64_t offset = 0;  // bytes into the image
    std::uint64_t length = 0;  // bytes
    // The probe answer that identified it, "unsupported filesystem" or
    // "unreadable filesystem metadata"; empty in the plain ranges of a partition map.
    std::string filesystem;

    friend bool operator==(const ImageVolume&, const ImageVolume&) = default;
};

}  // namespace ovl::volumes
