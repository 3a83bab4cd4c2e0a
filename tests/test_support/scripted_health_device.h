// A drive-health backend for tests: opens, SCSI commands and NVMe admin commands answer from a
// script of byte fixtures, and every call is logged.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/drive_health_device.h"

namespace ovl::test {

class ScriptedHealthDevice final : public platform::DriveHealthBackend {
public:
    struct ScsiAnswer {
        platform::ScsiCommandOutcome outcome;
        std::vector<std::uint8_t> data;  // copied into the data buffer (at most its size)
    };
    struct NvmeAnswer {
        platform::NvmeAdminOutcome outcome;
        std::vector<std::uint8_t> data;
    };
    struct ScsiCall {
        std::vector<std::uint8_t> cdb;
        std::size_t dataLength;
        std::uint32_t timeoutMs;
        int handle;
    };
    struct NvmeCall {
        platform::NvmeAdminCommand command;
        std::size_t dataLength;
        std::uint32_t timeoutMs;
        int handle;
    };

    // Opens of `path` with this access fail with `error`; all other opens of it succeed.
    void failOpen(platform::HealthDeviceAccess access, int error) { openErrors[access] = error; }

    // Answers by SMART feature (D0h read data, DAh return status); a missing answer is ENOTTY.
    std::map<std::uint8_t, ScsiAnswer> scsiAnswers;
    std::optional<NvmeAnswer> nvmeAnswer;  // missing: ENOTTY

    std::vector<std::pair<std::string, platform::HealthDeviceAccess>> opens;
    std::vector<int> closes;
    std::vector<ScsiCall> scsiCalls;
    std::vector<NvmeCall> nvmeCalls;

    platform::DeviceOpenResult open(const std::filesystem::path& path, platform::HealthDeviceAccess access) override {
        opens.emplace_back(path.string(), access);
        if (auto it = openErrors.find(access); it != openErrors.end()) return {-1, it->second};
        return {static_cast<int>(10 + opens.size()), 0};
    }

    void close(int handle) override { closes.push_back(handle); }

    platform::ScsiCommandOutcome scsiCommand(int handle, std::span<const std::uint8_t> cdb,
                                             std::span<std::uint8_t> dataIn, std::uint32_t timeoutMs) override {
        scsiCalls.push_back({{cdb.begin(), cdb.end()}, dataIn.size(), timeoutMs, handle});
        const auto it = cdb.size() > 4 ? scsiAnswers.find(cdb[4]) : scsiAnswers.end();
        if (it == scsiAnswers.end()) {
            platform::ScsiCommandOutcome refused;
            refused.error = ENOTTY;
            return refused;
        }
        const std::size_t n = std::min(dataIn.size(), it->second.data.size());
        if (n > 0) std::memcpy(dataIn.data(), it->second.data.data(), n);
        return it->second.outcome;
    }

    platform::NvmeAdminOutcome nvmeAdminCommand(int handle, const platform::NvmeAdminCommand& command,
                                                std::span<std::uint8_t> dataIn, std::uint32_t timeoutMs) override {
        nvmeCalls.push_back({command, dataIn.size(), timeoutMs, handle});
        if (!nvmeAnswer) return {ENOTTY, 0};
        const std::size_t n = std::min(dataIn.size(), nvmeAnswer->data.size());
        if (n > 0) std::memcpy(dataIn.data(), nvmeAnswer->data.data(), n);
        return nvmeAnswer->outcome;
    }

private:
    std::map<platform::HealthDeviceAccess, int> openErrors;
};

// Descriptor-format sense with an ATA Status Return descriptor, as a SAT layer answers a
// command sent with CK_COND (sense key RECOVERED ERROR, "ATA pass through information
// available").
inline std::vector<std::uint8_t> ataReturnSense(std::uint8_t lbaMid, std::uint8_t lbaHigh, std::uint8_t status = 0x50,
                                                std::uint8_t error = 0x00, std::uint8_t senseKey = 0x01,
                                                std::uint8_t asc = 0x00, std::uint8_t ascq = 0x1D) {
    std::vector<std::uint8_t> sense(22, 0);
    sense[0] = 0x72;
    sense[1] = senseKey;
    sense[2] = asc;
    sense[3] = ascq;
    sense[7] = 14;
    sense[8] = 0x09;
    sense[9] = 0x0C;
    sense[11] = error;
    sense[17] = lbaMid;
    sense[19] = lbaHigh;
    sense[21] = status;
    return sense;
}

// An answer of SMART RETURN STATUS: check condition carrying the registers.
inline ScriptedHealthDevice::ScsiAnswer smartStatusAnswer(std::uint8_t lbaMid, std::uint8_t lbaHigh) {
    ScriptedHealthDevice::ScsiAnswer answer;
    answer.outcome.scsiStatus = 0x02;
    answer.outcome.driverStatus = 0x08;
    answer.outcome.sense = ataReturnSense(lbaMid, lbaHigh);
    return answer;
}

// A SMART data page: revision 16 and attributes (id, flags, current, worst, raw bytes) in the
// given slots.
struct SmartSlot {
    std::size_t slot;
    std::uint8_t id;
    std::uint16_t flags;
    std::uint8_t current;
    std::uint8_t worst;
    std::array<std::uint8_t, 6> raw;
};

inline std::vector<std::uint8_t> smartPage(std::uint16_t revision, const std::vector<SmartSlot>& slots) {
    std::vector<std::uint8_t> page(512, 0);
    page[0] = static_cast<std::uint8_t>(revision);
    page[1] = static_cast<std::uint8_t>(revision >> 8);
    for (const auto& s : slots) {
        std::uint8_t* at = page.data() + 2 + 12 * s.slot;
        at[0] = s.id;
        at[1] = static_cast<std::uint8_t>(s.flags);
        at[2] = static_cast<std::uint8_t>(s.flags >> 8);
        at[3] = s.current;
        at[4] = s.worst;
        std::memcpy(at + 5, s.raw.data(), 6);
        at[11] = 0xEE;  // reserved byte, ignored
    }
    // Bytes after the table belong to the drive (offline data collection and so on).
    for (std::size_t i = 362; i < 512; ++i) page[i] = static_cast<std::uint8_t>(i);
    return page;
}

// An NVMe SMART / Health Information log with every decoded field set to a distinct value.
inline std::vector<std::uint8_t> nvmeHealthLogFixture() {
    std::vector<std::uint8_t> log(512, 0);
    log[0] = 0x04;  // critical warning: reliability degraded
    log[1] = 0x3A;  // composite temperature 0x013A = 314 K
    log[2] = 0x01;
    log[3] = 100;                                        // available spare
    log[4] = 10;                                         // threshold
    log[5] = 7;                                          // percentage used
    for (std::size_t i = 6; i < 32; ++i) log[i] = 0xA5;  // reserved: must not leak into fields
    for (std::size_t field = 0; field < 10; ++field) {
        for (std::size_t b = 0; b < 16; ++b) log[32 + 16 * field + b] = static_cast<std::uint8_t>(field * 16 + b + 1);
    }
    for (std::size_t i = 192; i < 512; ++i) log[i] = static_cast<std::uint8_t>(i * 7);
    return log;
}

}  // namespace ovl::test
