// The system's service for point-in-time snapshots of mounted volumes, as the snapshot set uses
// it: start a set, add volumes, take them all at once, learn each snapshot's device, delete the
// set. Linux has no general block-level snapshot service, so the system's provider reports
// itself unavailable and every volume is read live; tests use a fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ovl::platform {

struct SnapshotAdded {
    bool ok = false;
    std::string id;     // names the volume's snapshot in later calls
    std::string error;  // why the volume was refused
};

struct SnapshotDevice {
    bool ok = false;
    std::filesystem::path devicePath;          // the snapshot's block device: the volume's bytes from offset 0
    std::optional<std::int64_t> takenSeconds;  // creation time, seconds since 1970 (UTC)
    std::string error;                         // why the device is not known
};

class SnapshotProvider {
public:
    virtual ~SnapshotProvider() = default;

    // Empty when this system can take volume snapshots; otherwise the reason it cannot, which
    // is recorded for every volume.
    virtual std::optional<std::string> unavailableReason() = 0;
    // Starts a new set; throws ToolError when the service cannot be used.
    virtual void startSet() = 0;
    virtual SnapshotAdded add(const std::string& volume) = 0;
    // Takes every added volume's snapshot at once: empty on success, else why the set failed.
    virtual std::optional<std::string> takeSnapshots() = 0;
    virtual SnapshotDevice device(const std::string& id) = 0;
    // Deletes every snapshot of a started set; called once, when the set is done with.
    virtual void deleteSet() noexcept = 0;
};

// The running system's provider.
std::shared_ptr<SnapshotProvider> systemSnapshotProvider();

}  // namespace ovl::platform
