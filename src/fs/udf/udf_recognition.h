// Finding a UDF volume: the volume recognition sequence (BEA01, NSR02/NSR03, TEA01 from byte
// 32,768) and the anchor volume descriptor pointer at its fixed candidate blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/volume_source.h"

namespace ovl::fs::udf {

inline constexpr std::uint64_t kRecognitionStart = 32768;
inline constexpr std::uint64_t kRecognitionDescriptorBytes = 2048;
inline constexpr int kMaxRecognitionDescriptors = 16;
inline constexpr std::uint32_t kAnchorBlockSizes[] = {2048, 512, 1024, 4096};
// The reader's text for a read outside its volume.
inline constexpr const char* kOutsideVolume = "UDF read outside volume";

struct Recognition {
    bool nsr = false;       // an NSR02/NSR03 descriptor followed a BEA01
    std::uint64_t end = 0;  // volume-relative byte just past the last descriptor read
};

// Reads the sequence; `stopAtNsr` (the probe) stops at the first NSR that counts.
Recognition scanRecognition(const fs::VolumeSource& volume, bool stopAtNsr);

// The anchor candidates of a volume of `blocks` blocks: 256, N - 1, N - 257 (none below 257 blocks).
std::vector<std::uint64_t> anchorCandidates(std::uint64_t blocks);

// "UDF" or empty; throws "UDF anchor volume descriptor pointer not found outside capture gaps".
std::string probeUdf(const fs::VolumeSource& volume);

}  // namespace ovl::fs::udf
