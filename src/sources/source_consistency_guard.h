// The volume guard of a drive capture: it takes every volume of the source drive offline (its
// mounts unmounted, its device held by an exclusive open so that nothing mounts or claims it)
// for as long as the raw capture reads the drive, reports per volume what it achieved, and on
// release gives the volumes back, mounted again as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive_facts.h"
#include "platform/mount_info.h"
#include "platform/volume_control.h"
#include "sources/consistency_mode.h"
#include "sources/source_volumes.h"

namespace ovl::sources {

struct SourceVolume {
    std::string volume;  // the device node, "/dev/sdb1"; an optical drive's device path
    std::vector<std::string> mountPaths;
    bool spansMultipleDisks = false;
    std::vector<VolumeExtent> extents;
    bool attempted = false;          // the guard considered the volume
    bool opened = false;             // its device could be opened
    bool lockAttempted = false;      // unmounting was tried
    bool locked = false;             // every mount of it was unmounted
    bool dismountAttempted = false;  // the exclusive hold was tried
    bool dismounted = false;         // it is held exclusively: offline for the capture
    bool released = false;           // the guard let go of it again (a failed step, or release)
    std::uint32_t lastError = 0;     // errno value of the last failed step
    std::string detail;              // text of the last failure
};

// What the guard achieved; a plain value that callers copy into the journal and the manifest.
struct SourceConsistencyReport {
    std::int32_t driveNumber = -1;
    ConsistencyMode mode = ConsistencyMode::Strict;
    std::string modeWord = "unknown";
    bool discoveryComplete = true;
    bool fullyConsistent = false;  // every volume held offline, and discovery complete
    bool degraded = false;         // the requested protection was not achieved
    std::uint32_t volumesDiscovered = 0;
    std::int32_t volumesLocked = 0;
    std::int32_t volumesDismounted = 0;
    std::vector<std::string> notes;  // why discovery is incomplete
    std::vector<SourceVolume> volumes;
};

// A refusal for a person to read: the fields of a porcelain "problem" event.
struct ConsistencyProblem {
    std::string code;
    std::string title;
    std::string detail;
    std::vector<std::string> steps;
};

struct ConsistencyEnvironment {
    platform::DriveRoots roots;
    std::shared_ptr<platform::VolumeControl> volumes;  // null: the system's calls
    // Receives each refusal; null sends it as a porcelain problem event.
    std::function<void(const ConsistencyProblem&)> problems;
};

class SourceConsistencyGuard {
public:
    // An empty guard: no volumes, no locks.
    SourceConsistencyGuard();
    // Engages for the drive: strict and best-effort take the volumes offline, live and snapshot
    // only discover them. A strict refusal emits its problem, lets go of everything taken so far
    // and throws ToolError.
    SourceConsistencyGuard(std::int32_t driveNumber, ConsistencyMode mode);
    SourceConsistencyGuard(std::int32_t driveNumber, ConsistencyMode mode, ConsistencyEnvironment environment);
    SourceConsistencyGuard(SourceConsistencyGuard&& other) noexcept;
    // Releases this guard's own volumes first, then takes over the other's; the other is left empty.
    SourceConsistencyGuard& operator=(SourceConsistencyGuard&& other) noexcept;
    SourceConsistencyGuard(const SourceConsistencyGuard&) = delete;
    SourceConsistencyGuard& operator=(const SourceConsistencyGuard&) = delete;
    ~SourceConsistencyGuard();

    const SourceConsistencyReport& report() const { return report_; }
    std::size_t heldVolumes() const { return locks_.size(); }

    // Lets go of the held volumes, last taken first, and mounts each again where it was
    // mounted; failures are logged. The report's counts stay. Safe to call more than once.
    void release() noexcept;

private:
    struct VolumeLock {
        int handle = -1;
        std::uint64_t index = 0;
        std::vector<platform::MountEntry> unmounted;  // in mount-table order
    };

    void engage(std::int32_t driveNumber, ConsistencyMode mode);
    // Fills the report's volume list (and volumeMounts_) with the source's volumes.
    void discoverVolumes(std::int32_t driveNumber);
    // Opens volume `index`, unmounts every mount of it and holds it with an exclusive open;
    // a step that fails is recorded in the report (and ends a strict run).
    void takeOutOfUse(std::size_t index, bool strict);
    [[noreturn]] void failStrict(std::size_t index, const char* code);
    void emit(const ConsistencyProblem& problem) const;
    // Mounts again what was unmounted (in mount-table order); a bound folder is bound again from
    // a mount of its filesystem's root. Failures are logged.
    void restoreMounts(const std::string& device, const std::vector<platform::MountEntry>& unmounted,
                       const std::vector<platform::MountEntry>& allMounts) noexcept;

    ConsistencyEnvironment environment_;
    SourceConsistencyReport report_;
    std::vector<std::vector<platform::MountEntry>> volumeMounts_;  // parallel to report_.volumes
    std::vector<VolumeLock> locks_;
};

// The guard's release; safe to call more than once.
void releaseSourceGuard(SourceConsistencyGuard& guard);

// The problem that strict mode raises with this code ("source-volume-discovery-incomplete",
// "source-volume-open-failed", "source-volume-busy", "source-volume-lock-failed",
// "source-volume-dismount-failed").
ConsistencyProblem consistencyProblem(const std::string& code);

}  // namespace ovl::sources
