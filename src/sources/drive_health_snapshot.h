// What one drive reported about its own health at one moment: the outcome of the ATA SMART
// query (failure prediction and the SMART data page) and of the NVMe health log query, with
// the fields decoded from the page and the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovl::sources {

enum class HealthQueryStatus : std::int32_t {
    available = 0,
    unsupported = 1,
    accessDenied = 2,
    timedOut = 3,
    ioError = 4,
};

constexpr std::size_t smartPageSize = 512;
constexpr std::size_t nvmeHealthLogSize = 512;
constexpr std::size_t smartAttributeSlots = 30;

struct SmartAttribute {
    std::uint8_t id = 0;  // never 0 or 255
    std::uint16_t flags = 0;
    std::uint8_t current = 0;
    std::uint8_t worst = 0;
    std::array<std::uint8_t, 6> rawBytes{};  // as on the page
    std::uint64_t rawValue = 0;              // rawBytes as a 48-bit little-endian number
};

using NvmeCounter = std::array<std::uint8_t, 16>;  // a 128-bit little-endian counter, as logged

struct HealthSnapshot {
    std::string capturedUtc;
    std::int32_t driveNumber = -1;

    HealthQueryStatus ataQueryStatus = HealthQueryStatus::unsupported;
    std::string ataStatusDetail;
    bool predictFailureKnown = false;
    bool predictFailure = false;
    bool ataSmartDataPresent = false;
    std::array<std::uint8_t, smartPageSize> ataSmartData{};
    std::uint16_t ataSmartRevision = 0;
    std::vector<SmartAttribute> smartAttributes;

    HealthQueryStatus nvmeQueryStatus = HealthQueryStatus::unsupported;
    std::string nvmeStatusDetail;
    bool nvmeHealthLogPresent = false;
    std::array<std::uint8_t, nvmeHealthLogSize> nvmeHealthLog{};
    std::uint8_t nvmeCriticalWarning = 0;
    std::uint16_t nvmeCompositeTemperatureKelvin = 0;
    std::uint8_t nvmeAvailableSparePercent = 0;
    std::uint8_t nvmeAvailableSpareThresholdPercent = 0;
    std::uint8_t nvmePercentageUsed = 0;
    NvmeCounter nvmeDataUnitsRead{};
    NvmeCounter nvmeDataUnitsWritten{};
    NvmeCounter nvmePowerCycles{};
    NvmeCounter nvmePowerOnHours{};
    NvmeCounter nvmeUnsafeShutdowns{};
    NvmeCounter nvmeMediaDataErrors{};
    NvmeCounter nvmeErrorLogEntries{};
};

// Rebuilds ataSmartRevision and smartAttributes from ataSmartData: the revision word, then the
// used slots of the 30-slot attribute table (none when the revision is 0 or 0xFFFF).
void parseSmartAttributes(HealthSnapshot& snapshot);

// Rebuilds the decoded NVMe fields from nvmeHealthLog.
void parseNvmeHealthLog(HealthSnapshot& snapshot);

// Six raw bytes read as a 48-bit little-endian number.
std::uint64_t smartRawValue(const std::array<std::uint8_t, 6>& rawBytes);

}  // namespace ovl::sources
