// Asks one drive about its own health: the ATA SMART failure prediction with the SMART data
// page, and the NVMe SMART / Health Information log (page 02h), each under a time limit. A
// drive that cannot answer is an outcome recorded in the snapshot, never an exception.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/drive_facts.h"
#include "platform/drive_health_device.h"
#include "sources/drive_health_snapshot.h"

namespace ovl::sources {

// The time limit per query used by the drive-health command and the capture.
constexpr std::int32_t driveHealthQueryTimeoutMs = 5000;

struct DriveHealthQuerySettings {
    platform::DriveRoots roots;  // where drive numbers are resolved to device nodes
    // The device calls; null uses the system's.
    std::shared_ptr<platform::DriveHealthBackend> devices;
};

// Queries drive `driveNumber` (enumeration numbering). Only resource exhaustion propagates.
HealthSnapshot queryDriveHealth(std::uint32_t driveNumber, std::int32_t timeoutMs);
HealthSnapshot queryDriveHealth(std::uint32_t driveNumber, std::int32_t timeoutMs,
                                const DriveHealthQuerySettings& settings);

// The status a failed query gets from its errno value.
HealthQueryStatus healthStatusForError(int error);

}  // namespace ovl::sources
