// The fixed wording that explains a snapshot capture to whoever reads the archive: one line per
// snapshot record, the caveat of every snapshot capture, and the BitLocker notes.
#pragma once

#include <string>

#include "sources/volume_snapshot_set.h"

namespace ovl {

// "<mount paths or volume> at offset <n>, <size>: shadow copy taken <time>" or ": read live",
// then " (BitLocker)" and " -- <detail>" where they apply.
std::string describeVolumeConsistency(const SnapshotRecord& record);

std::string snapshotModeCaveat();

// The note for a BitLocker volume read through its unlocked snapshot (true) or read raw (false).
std::string bitlockerNote(bool readUnlocked);

}  // namespace ovl
