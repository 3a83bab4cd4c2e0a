// How a drive's volumes are held while it is captured: the four modes and their words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::sources {

enum class ConsistencyMode : std::int32_t {
    Strict = 0,      // lock and dismount every volume; refuse on any failure
    BestEffort = 1,  // lock and dismount what can be; record the rest
    Live = 2,        // no locking; volumes stay mounted
    Snapshot = 3,    // no locking; volumes are read through snapshots
};

// The mode whose word equals the text exactly; otherwise ToolError
// "unsupported source consistency mode: " + word.
ConsistencyMode parseConsistencyMode(std::string_view word);
// "strict", "best-effort", "live", "snapshot"; "unknown" for any other value.
std::string consistencyModeName(ConsistencyMode mode);
// True exactly for live and snapshot, the modes that leave the volumes mounted.
bool isNonLockingConsistencyMode(ConsistencyMode mode);

}  // namespace ovl::sources
