/*
 * Snapshots the volumes of a drive and builds a block source that combines the raw disk with those
 * snapshots. All the work happens during construction, in build: find the volumes, probe them for
 * BitLocker, add the eligible ones to one provider set, take the set, then ask for each device.
 * Each volume found ends up in records_, as a shadow copy or as raw with a reason, while
 * snapshotVolumes_ keeps just the ones openSource needs. The destructor deletes the set, so its
 * sources should be read while the object is alive.
 */
#include "sources/volume_snapshot_set.h"

#include <algorithm>
#include <cstring>

#include "base/tool_error.h"
#include "core/time_text.h"
#include "sources/aligned_buffer.h"
#include "sources/composite_block_source.h"
#include "sources/raw_disk_reader.h"
#include "sources/source_volumes.h"

namespace ovl::sources {
namespace {

constexpr const char* bitlockerReadUnlocked = "BitLocker volume read through its unlocked snapshot, as requested";
constexpr std::uint32_t probeTimeoutMs = 10000;

// Ties one extent on the disk to its place in the snapshot, where the volume's extents follow each
// other without gaps.
struct SnapshotMapping {
    std::uint64_t diskOffset = 0;
    std::uint64_t length = 0;
    std::uint64_t snapshotOffset = 0;  // running sum of the volume's earlier extents
};

// One volume that was snapshotted. totalLength is the sum of its extents and becomes the size of
// the reader that openSource opens on devicePath.
struct SnapshotVolume {
    std::filesystem::path devicePath;
    std::string takenUtc;
    std::uint64_t totalLength = 0;
    std::vector<SnapshotMapping> mappings;
};

// Carries a volume through the steps of build. snapshotId is set only once the provider has
// accepted the volume, and added is cleared again if taking the set fails.
struct SnapshotCandidate {
    DiscoveredVolume found;
    std::string snapshotId;
    bool added = false;
    bool bitlocker = false;
};

std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) {
        if (!text.empty()) text += ", ";
        text += path;
    }
    return text;
}

// The BitLocker signature "-FVE-FS-" at bytes 3 to 10 of the volume's first sector.
bool carriesBitlockerSignature(RawDiskReader& reader, const DiscoveredVolume& volume) {
    if (volume.extents.empty()) return false;
    const std::uint64_t offset = volume.extents.front().offset;
    const std::uint32_t sector = reader.sectorSize();
    // The size test comes first so that the subtraction cannot wrap. An offset that is not on a
    // sector boundary is not probed, because the read starts there and covers one whole sector.
    if (reader.size() < 512 || offset > reader.size() - 512 || offset % sector != 0) return false;
    // Sized for the sector, whatever its size, so that large-sector drives are probed too.
    AlignedBuffer buffer(std::max<std::uint64_t>(4096, sector), 4096);
    const auto r = reader.readAt(offset, buffer.data(), sector, probeTimeoutMs);
    // More than 10 bytes must have arrived for bytes 3 to 10 to be valid. A failed or short read
    // answers false.
    return r.ok && r.bytesRead > 10 && std::memcmp(buffer.data() + 3, "-FVE-FS-", 8) == 0;
}

class ProviderSnapshotSet final : public VolumeSnapshotSet {
public:
    ProviderSnapshotSet(const DriveInfo& drive, const SnapshotOptions& options, SnapshotEnvironment environment)
        : environment_(std::move(environment)) {
        // Parts supplied by the caller are kept, and only missing ones are replaced by those of
        // the platform.
        if (!environment_.devices) environment_.devices = platform::systemBlockDeviceBackend(environment_.roots.sys);
        if (!environment_.provider) environment_.provider = platform::systemSnapshotProvider();
        // C++ does not run the destructor of an object whose constructor throws, so a set already
        // started has to be deleted here before the exception goes on.
        try {
            build(drive, options);
        } catch (...) {
            deleteSnapshots();
            throw;
        }
    }

    ~ProviderSnapshotSet() override { deleteSnapshots(); }

    const std::vector<SnapshotRecord>& volumes() const override { return records_; }

    std::uint32_t shadowCopyCount() const override {
        // Counts records, and there is one per extent, so a volume with two extents adds two.
        return static_cast<std::uint32_t>(std::count_if(
            records_.begin(), records_.end(), [](const SnapshotRecord& r) { return r.source == "shadow-copy"; }));
    }

    std::unique_ptr<BlockSource> openSource(const DriveInfo& drive) override {
        auto base = std::make_unique<RawDiskReader>(drive.devicePath, drive.sectorSize, drive.size, rawBlockTimeoutMs,
                                                    rawSectorTimeoutMs, environment_.devices);
        std::vector<CompositeMapping> mappings;
        for (const auto& volume : snapshotVolumes_) {
            // Shared because each mapping of the volume holds the same reader, which must live
            // until the last of them is gone.
            auto reader = std::make_shared<RawDiskReader>(volume.devicePath, drive.sectorSize, volume.totalLength,
                                                          rawBlockTimeoutMs, rawSectorTimeoutMs, environment_.devices);
            for (const auto& mapping : volume.mappings) {
                mappings.push_back({mapping.diskOffset, mapping.length, reader, mapping.snapshotOffset});
            }
        }
        return std::make_unique<CompositeBlockSource>(std::move(base), std::move(mappings),
                                                      static_cast<std::int32_t>(rawBlockTimeoutMs),
                                                      static_cast<std::int32_t>(rawSectorTimeoutMs));
    }

private:
    void build(const DriveInfo& drive, const SnapshotOptions& options) {
        std::vector<SnapshotCandidate> candidates;
        {
            // The scope closes this reader on the raw disk before the provider is asked for
            // anything.
            RawDiskReader probe(drive.devicePath, drive.sectorSize, drive.size, rawBlockTimeoutMs, rawSectorTimeoutMs,
                                environment_.devices);
            // Completeness and notes are the guard's to report.
            auto discovery = enumerateSourceVolumes(drive.number, environment_.roots);
            for (auto& found : discovery.volumes) {
                SnapshotCandidate candidate;
                // Must come before the move on the next line, since the probe reads the extents in
                // found.
                candidate.bitlocker = carriesBitlockerSignature(probe, found);
                candidate.found = std::move(found);
                candidates.push_back(std::move(candidate));
            }
        }

        auto& provider = *environment_.provider;
        const auto unavailable = provider.unavailableReason();
        // Without a usable provider no set is started and setStarted_ stays false, so
        // deleteSnapshots later has nothing to do.
        if (!unavailable) {
            provider.startSet();
            setStarted_ = true;
        }

        // The first matching reason is the one recorded. Unavailability is tested last, so a
        // volume that could not or should not be copied anyway keeps its own reason.
        for (auto& candidate : candidates) {
            std::string reason;
            if (candidate.found.extents.empty()) {
                reason = "the volume's position on the disk is not known";
            } else if (candidate.found.spansMultipleDisks) {
                reason = "the volume spans more than one disk";
            } else if (candidate.bitlocker && !options.unlockedBitlocker) {
                reason = "BitLocker volume left encrypted, as requested";
            } else if (unavailable) {
                reason = *unavailable;
            }
            if (!reason.empty()) {
                addRawRecords(candidate, reason, options.fromRawOffset);
                continue;
            }
            auto added = provider.add(candidate.found.volume);
            if (!added.ok) {
                // A refusal affects this volume alone; the others can still join the set.
                addRawRecords(candidate, "shadow copy refused: " + added.error, options.fromRawOffset);
                continue;
            }
            candidate.snapshotId = std::move(added.id);
            candidate.added = true;
        }

        // An empty set is not taken: if nothing was added, all volumes already have their raw
        // records.
        const bool anyAdded = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.added; });
        if (anyAdded) {
            // A returned text means failure of the whole set, so each volume added to it falls
            // back to raw.
            if (const auto failure = provider.takeSnapshots()) {
                for (auto& candidate : candidates) {
                    if (!candidate.added) continue;
                    // Clearing the flag makes the loop below skip the volume, which would
                    // otherwise be recorded twice.
                    candidate.added = false;
                    addRawRecords(candidate, "shadow copy set failed: " + *failure, options.fromRawOffset);
                }
            }
        }

        for (auto& candidate : candidates) {
            if (!candidate.added) continue;
            const auto device = provider.device(candidate.snapshotId);
            // A snapshot without a device path cannot be opened, so this volume is recorded as raw
            // while the others go on.
            if (!device.ok || device.devicePath.empty()) {
                addRawRecords(candidate, "shadow copy device not reported: " + device.error, options.fromRawOffset);
                continue;
            }
            SnapshotVolume volume;
            volume.devicePath = device.devicePath;
            volume.takenUtc = device.takenSeconds ? core::formatUtcTimestamp(*device.takenSeconds) : std::string();
            const std::string mountPaths = joined(candidate.found.mountPaths);
            for (const auto& extent : candidate.found.extents) {
                SnapshotRecord record;
                record.volume = candidate.found.volume;
                record.mountPaths = mountPaths;
                record.offset = extent.offset;
                record.length = extent.length;
                record.source = "shadow-copy";
                record.takenUtc = volume.takenUtc;
                record.fromRawOffset = options.fromRawOffset;
                record.bitlocker = candidate.bitlocker;
                if (candidate.bitlocker) record.detail = bitlockerReadUnlocked;
                records_.push_back(std::move(record));
                // The mapping takes totalLength before this extent is added to it. Extents of 4096
                // and 8192 bytes get snapshot offsets 0 and 4096, and the total ends at 12288.
                volume.mappings.push_back({extent.offset, extent.length, volume.totalLength});
                volume.totalLength += extent.length;
            }
            snapshotVolumes_.push_back(std::move(volume));
        }
    }

    // The "raw" records of one volume: one per extent, or one at offset 0 with length 0.
    void addRawRecords(const SnapshotCandidate& candidate, const std::string& detail, std::uint64_t fromRawOffset) {
        SnapshotRecord record;
        record.volume = candidate.found.volume;
        record.mountPaths = joined(candidate.found.mountPaths);
        record.source = "raw";
        record.fromRawOffset = fromRawOffset;
        record.bitlocker = candidate.bitlocker;
        record.detail = detail;
        if (candidate.found.extents.empty()) {
            records_.push_back(record);
            return;
        }
        // The one record is reused: push_back copies it, so only offset and length change from
        // extent to extent.
        for (const auto& extent : candidate.found.extents) {
            record.offset = extent.offset;
            record.length = extent.length;
            records_.push_back(record);
        }
    }

    void deleteSnapshots() noexcept {
        if (!setStarted_) return;
        // Cleared before the call so that the set is deleted at most once.
        setStarted_ = false;
        environment_.provider->deleteSet();
    }

    SnapshotEnvironment environment_;
    bool setStarted_ = false;
    std::vector<SnapshotRecord> records_;
    std::vector<SnapshotVolume> snapshotVolumes_;
};

}  // namespace

std::unique_ptr<VolumeSnapshotSet> createSnapshotSet(const DriveInfo& drive, const SnapshotOptions& options) {
    // The empty environment makes the constructor fill in the platform's device backend and
    // snapshot provider.
    return createSnapshotSet(drive, options, SnapshotEnvironment{});
}

std::unique_ptr<VolumeSnapshotSet> createSnapshotSet(const DriveInfo& drive, const SnapshotOptions& options,
                                                     SnapshotEnvironment environment) {
    return std::make_unique<ProviderSnapshotSet>(drive, options, std::move(environment));
}

}  // namespace ovl::sources
