/*
 * Builds the two SMART command blocks and interprets what the device answered. Interpretation goes
 * from the outermost layer inwards: the system call, transport and driver, SCSI status, sense key,
 * and last the ATA registers found in the sense data. The first layer that shows a failure decides
 * the errno value. For the status command the caller passes the returned registers on to the
 * verdict function, since that command transfers no data.
 */
#include "sources/ata_pass_through.h"

#include <algorithm>
#include <cerrno>

namespace ovl::sources {
namespace {

constexpr std::uint8_t ataPassThrough16 = 0x85;
constexpr std::uint8_t protocolNonData = 3;
constexpr std::uint8_t protocolPioDataIn = 4;
constexpr std::uint8_t ataSmart = 0xB0;
constexpr std::uint8_t smartReadData = 0xD0;
constexpr std::uint8_t smartReturnStatus = 0xDA;
constexpr std::uint8_t smartLbaMid = 0x4F;
constexpr std::uint8_t smartLbaHigh = 0xC2;

// SCSI status, transport and driver codes of SG_IO.
constexpr std::uint8_t statusGood = 0x00;
constexpr std::uint8_t statusCheckCondition = 0x02;
constexpr std::uint8_t statusBusy = 0x08;
constexpr std::uint8_t statusTaskSetFull = 0x28;
constexpr std::uint8_t hostTimedOut = 0x03;
constexpr std::uint8_t driverTimedOut = 0x06;
constexpr std::uint8_t driverSense = 0x08;

constexpr std::uint8_t senseNoSense = 0x0;
constexpr std::uint8_t senseRecoveredError = 0x1;
constexpr std::uint8_t senseIllegalRequest = 0x5;
constexpr std::uint8_t senseAbortedCommand = 0xB;

constexpr std::uint8_t ataStatusError = 0x01;
constexpr std::uint8_t ataErrorAborted = 0x04;

// The protocol number starts at bit 1 of its byte, so PIO data-in (4) is stored as 8. Bytes not
// set here stay 0 through the value initialization.
AtaPassThroughCdb smartCdb(std::uint8_t protocol, std::uint8_t flags, std::uint8_t feature, std::uint8_t count) {
    AtaPassThroughCdb cdb{};
    cdb[0] = ataPassThrough16;
    cdb[1] = static_cast<std::uint8_t>(protocol << 1);
    cdb[2] = flags;
    cdb[4] = feature;
    cdb[6] = count;
    cdb[10] = smartLbaMid;
    cdb[12] = smartLbaHigh;
    cdb[14] = ataSmart;
    return cdb;
}

struct SenseFacts {
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
};

// Response codes 70h/71h are fixed format, 72h/73h descriptor format; anything else is not sense.
std::optional<SenseFacts> senseFacts(std::span<const std::uint8_t> sense) {
    if (sense.empty()) return std::nullopt;
    // The top bit is not part of the response code: F0h is handled as 70h.
    const std::uint8_t code = sense[0] & 0x7F;
    if ((code == 0x72 || code == 0x73) && sense.size() >= 4) {
        return SenseFacts{static_cast<std::uint8_t>(sense[1] & 0x0F), sense[2], sense[3]};
    }
    // Three bytes are enough for the key; additional codes beyond the received length read as 0.
    if ((code == 0x70 || code == 0x71) && sense.size() >= 3) {
        return SenseFacts{static_cast<std::uint8_t>(sense[2] & 0x0F), sense.size() > 12 ? sense[12] : std::uint8_t{0},
                          sense.size() > 13 ? sense[13] : std::uint8_t{0}};
    }
    return std::nullopt;
}

}  // namespace

AtaPassThroughCdb smartReadDataCdb() {
    // T_DIR from the device, BYTE_BLOCK set, T_LENGTH in the count field: one 512-byte block.
    return smartCdb(protocolPioDataIn, 0x0E, smartReadData, 1);
}

AtaPassThroughCdb smartReturnStatusCdb() { return smartCdb(protocolNonData, 0x20, smartReturnStatus, 0); }

std::optional<AtaRegisters> ataRegistersFromSense(std::span<const std::uint8_t> sense) {
    if (sense.empty()) return std::nullopt;
    const std::uint8_t code = sense[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
        if (sense.size() < 8) return std::nullopt;
        // The walk stops at the shorter of the stated and the received length. A stated 14 gives
        // end 22, room for one 14-byte descriptor at 8 to 21.
        const std::size_t end = std::min<std::size_t>(sense.size(), 8 + static_cast<std::size_t>(sense[7]));
        std::size_t at = 8;
        while (at + 2 <= end) {
            // The length byte does not count the two header bytes, so 12 means 14 in all. The sum
            // is at least 2, so the walk always advances.
            const std::size_t length = 2 + static_cast<std::size_t>(sense[at + 1]);
            if (at + length > end) break;
            // At least 14 bytes are required because the status is read at at + 13; a shorter
            // descriptor of this type is skipped like any other type.
            if (sense[at] == 0x09 && length >= 14) {
                AtaRegisters registers;
                registers.error = sense[at + 3];
                registers.lbaMid = sense[at + 9];
                registers.lbaHigh = sense[at + 11];
                registers.status = sense[at + 13];
                return registers;
            }
            at += length;
        }
        return std::nullopt;
    }
    // Without this exact pair of additional codes the fixed-format bytes below carry other
    // information and must not be taken for registers.
    if ((code == 0x70 || code == 0x71) && sense.size() >= 14 && sense[12] == 0x00 && sense[13] == 0x1D) {
        AtaRegisters registers;
        registers.error = sense[3];
        registers.status = sense[4];
        registers.lbaMid = sense[10];
        registers.lbaHigh = sense[11];
        return registers;
    }
    return std::nullopt;
}

AtaCommandResult interpretAtaPassThrough(const platform::ScsiCommandOutcome& outcome, std::uint32_t requested) {
    AtaCommandResult result;
    if (outcome.error != 0) {
        result.error = outcome.error;
        return result;
    }
    // Timeouts are picked out before the general transport test below, which would report them as
    // EIO.
    if (outcome.hostStatus == hostTimedOut || (outcome.driverStatus & 0x0F) == driverTimedOut) {
        result.error = ETIMEDOUT;
        return result;
    }
    // driverSense only announces that sense data is present, so it is not a failure in itself.
    if (outcome.hostStatus != 0 ||
        ((outcome.driverStatus & 0x0F) != 0 && (outcome.driverStatus & 0x0F) != driverSense)) {
        result.error = EIO;
        return result;
    }
    // Filled in before the status checks, so failures found from here on still carry the
    // registers; the returns above leave them empty.
    result.registers = ataRegistersFromSense(outcome.sense);
    const bool ataAborted = result.registers && (result.registers->status & ataStatusError) != 0 &&
                            (result.registers->error & ataErrorAborted) != 0;
    const auto sense = senseFacts(outcome.sense);
    if (outcome.scsiStatus == statusBusy || outcome.scsiStatus == statusTaskSetFull) {
        result.error = EBUSY;
        return result;
    }
    if (outcome.scsiStatus != statusGood && outcome.scsiStatus != statusCheckCondition) {
        result.error = EIO;
        return result;
    }
    // A recovered error passes as success: a command that asks for its registers back gets them in
    // a check condition with that key.
    if (sense && sense->key != senseNoSense && sense->key != senseRecoveredError) {
        // An aborted command counts as refused only if the registers confirm it. Status 51h with
        // error 04h has both bits set and gives EOPNOTSUPP; with error 40h it gives EIO.
        if (sense->key == senseIllegalRequest || (sense->key == senseAbortedCommand && ataAborted)) {
            result.error = EOPNOTSUPP;
        } else {
            result.error = EIO;
        }
        return result;
    }
    // A check condition whose sense cannot be read leaves the cause unknown, so it cannot pass as
    // success.
    if (!sense && outcome.scsiStatus == statusCheckCondition) {
        result.error = EIO;
        return result;
    }
    // The drive's own error bit still counts when the SCSI layers reported nothing wrong.
    if (result.registers && (result.registers->status & ataStatusError) != 0) {
        result.error = ataAborted ? EOPNOTSUPP : EIO;
        return result;
    }
    // The clamp keeps the unsigned subtraction from wrapping: of 512 requested, a residual of 112
    // leaves 400 and one of 600 leaves 0.
    result.transferred = requested - std::min(outcome.residual, requested);
    return result;
}

// Both registers must match as a pair; 4Fh with 2Ch, for example, is unknown. The first pair is
// also what the command sent, so unchanged registers read as no failure predicted.
SmartVerdict smartVerdict(const AtaRegisters& registers) {
    if (registers.lbaMid == 0x4F && registers.lbaHigh == 0xC2) return SmartVerdict::noFailurePredicted;
    if (registers.lbaMid == 0xF4 && registers.lbaHigh == 0x2C) return SmartVerdict::failurePredicted;
    return SmartVerdict::unknown;
}

}  // namespace ovl::sources
