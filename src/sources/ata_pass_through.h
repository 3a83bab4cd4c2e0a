// SMART commands for an ATA drive sent through the SCSI ATA PASS-THROUGH(16) command, and the
// reading of what came back: the SCSI status, the sense data and the ATA registers the
// translation layer returns in it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/drive_health_device.h"

namespace ovl::sources {

using AtaPassThroughCdb = std::array<std::uint8_t, 16>;

// SMART READ DATA: PIO data-in of one 512-byte sector.
AtaPassThroughCdb smartReadDataCdb();
// SMART RETURN STATUS: no data; the verdict comes back in the LBA registers, so the command
// asks for the registers to be returned (CK_COND).
AtaPassThroughCdb smartReturnStatusCdb();

struct AtaRegisters {
    std::uint8_t error = 0;
    std::uint8_t status = 0;
    std::uint8_t lbaMid = 0;   // LBA bits 15:8
    std::uint8_t lbaHigh = 0;  // LBA bits 23:16
};

// The ATA registers in sense data: the ATA Status Return descriptor of descriptor-format sense,
// or the fixed-format fields when the sense code says "ATA pass through information available".
std::optional<AtaRegisters> ataRegistersFromSense(std::span<const std::uint8_t> sense);

struct AtaCommandResult {
    int error = 0;                  // errno value; 0 when the command succeeded
    std::uint32_t transferred = 0;  // data bytes that arrived
    std::optional<AtaRegisters> registers;
};

// Turns what SG_IO reported into an errno-style outcome: EOPNOTSUPP when the device or drive
// refused the command (not supported, SMART disabled), ETIMEDOUT when it timed out, EBUSY when
// the device was busy, EIO for any other failure.
AtaCommandResult interpretAtaPassThrough(const platform::ScsiCommandOutcome& outcome, std::uint32_t requested);

enum class SmartVerdict { noFailurePredicted, failurePredicted, unknown };

// The SMART RETURN STATUS verdict from the LBA registers (4Fh/C2h good, F4h/2Ch threshold
// exceeded).
SmartVerdict smartVerdict(const AtaRegisters& registers);

}  // namespace ovl::sources
