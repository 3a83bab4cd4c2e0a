// The fixed wording that explains a snapshot capture to whoever reads the archive: one line per
// snapshot record, the caveat of every snapshot capture, and the BitLocker notes.
#pragma once

#include <string>

#include "sources/source_consistency_guard.h"
#include "sources/volume_snapshot_set.h"

namespace ovl::sources {

// "<mount paths or volume> at offset <n>, <size>: shadow copy taken <time>" or ": read live",
// then " (BitLocker)" and " -- <detail>" where they apply.
std::string describeVolumeConsistency(const SnapshotRecord& record);

std::string snapshotModeCaveat();

// Why a guard report is degraded, for the capture's warning: the notes of an incomplete volume
// discovery, then each volume the guard did not take out of use as "<volume> (mounted at <paths>)
// stayed in use: <its failure>", joined with "; ".
std::string degradedConsistencyReason(const SourceConsistencyReport& report);

// The note for a BitLocker volume read through its unlocked snapshot (true) or read raw (false).
std::string bitlockerNote(bool readUnlocked);

}  // namespace ovl::sources
