// The snapshot plan of a capture in snapshot mode: every volume of the source drive that can be
// snapshotted is read from its own snapshot, through a composite source over the raw drive; every
// other byte (partition tables, gaps, volumes that could not be snapshotted) is read live. The
// set owns the snapshots: they are deleted when it is destroyed, so it must outlive every source
// it opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/block_device.h"
#include "platform/drive_facts.h"
#include "platform/snapshot_provider.h"
#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace ovl::sources {

struct SnapshotOptions {
    bool unlockedBitlocker = false;   // --snapshot-bitlocker unlocked: read BitLocker volumes in the clear
    std::uint64_t fromRawOffset = 0;  // the capture's committed raw offset; only recorded
};

// One volume extent on the drive and where its bytes come from.
struct SnapshotRecord {
    std::string volume;      // the volume's device node
    std::string mountPaths;  // joined with ", "; empty when not mounted
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string source;    // "shadow-copy" (read from the snapshot) or "raw" (read live)
    std::string takenUtc;  // the snapshot's time, "%Y-%m-%dT%H:%M:%SZ"; empty for "raw"
    std::uint64_t fromRawOffset = 0;
    bool bitlocker = false;  // the volume carries the BitLocker signature
    std::string detail;      // why it is read raw; or the note for a BitLocker volume read unlocked
};

class VolumeSnapshotSet {
public:
    virtual ~VolumeSnapshotSet() = default;
    virtual const std::vector<SnapshotRecord>& volumes() const = 0;
    // Records (not volumes) read from a snapshot.
    virtual std::uint32_t shadowCopyCount() const = 0;
    // A new source over the whole drive: the raw drive with each snapshot over its volume.
    virtual std::unique_ptr<BlockSource> openSource(const DriveInfo& drive) = 0;
};

struct SnapshotEnvironment {
    platform::DriveRoots roots;
    std::shared_ptr<platform::BlockDeviceBackend> devices;  // null: the system's
    std::shared_ptr<platform::SnapshotProvider> provider;   // null: the system's
};

// Plans the set for the drive and takes the snapshots. A volume that cannot be snapshotted is
// never a failure: its records are "raw" with the reason in detail. Throws what the provider
// throws when its service cannot be started, and the drive's open errors.
std::unique_ptr<VolumeSnapshotSet> createSnapshotSet(const DriveInfo& drive, const SnapshotOptions& options);
std::unique_ptr<VolumeSnapshotSet> createSnapshotSet(const DriveInfo& drive, const SnapshotOptions& options,
                                                     SnapshotEnvironment environment);

}  // namespace ovl::sources
