/*
 * Decodes the raw SMART page and NVMe health log held in a HealthSnapshot into the typed fields of
 * the same object. The byte arrays must be filled before a parser runs, and neither parser looks
 * at the query status or the present flags.
 */
#include "sources/drive_health_snapshot.h"

#include <algorithm>

namespace ovl::sources {
namespace {

constexpr std::size_t attributeTableOffset = 2;
constexpr std::size_t attributeSlotSize = 12;

std::uint16_t le16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

NvmeCounter counterAt(const std::array<std::uint8_t, nvmeHealthLogSize>& log, std::size_t offset) {
    NvmeCounter counter{};
    std::copy_n(log.begin() + static_cast<std::ptrdiff_t>(offset), counter.size(), counter.begin());
    return counter;
}

}  // namespace

std::uint64_t smartRawValue(const std::array<std::uint8_t, 6>& rawBytes) {
    std::uint64_t value = 0;
    // Starting from the highest index leaves byte 0 least significant: 10 27 00 00 00 00 gives
    // 0x2710, or 10000.
    for (std::size_t i = rawBytes.size(); i-- > 0;) value = (value << 8) | rawBytes[i];
    return value;
}

void parseSmartAttributes(HealthSnapshot& snapshot) {
    // Cleared before the revision check, so parsing again with an unusable page leaves no old
    // attributes behind.
    snapshot.smartAttributes.clear();
    const auto& page = snapshot.ataSmartData;
    snapshot.ataSmartRevision = le16(page.data());
    if (snapshot.ataSmartRevision == 0 || snapshot.ataSmartRevision == 0xFFFF) return;
    static_assert(attributeTableOffset + smartAttributeSlots * attributeSlotSize <= smartPageSize);
    for (std::size_t slot = 0; slot < smartAttributeSlots; ++slot) {
        const std::uint8_t* entry = page.data() + attributeTableOffset + slot * attributeSlotSize;
        // An unused slot is skipped, not taken as the end, so used slots after a gap are still
        // found.
        if (entry[0] == 0 || entry[0] == 0xFF) continue;
        SmartAttribute attribute;
        attribute.id = entry[0];
        attribute.flags = le16(entry + 1);
        attribute.current = entry[3];
        attribute.worst = entry[4];
        std::copy_n(entry + 5, attribute.rawBytes.size(), attribute.rawBytes.begin());
        attribute.rawValue = smartRawValue(attribute.rawBytes);
        snapshot.smartAttributes.push_back(attribute);
    }
}

void parseNvmeHealthLog(HealthSnapshot& snapshot) {
    const auto& log = snapshot.nvmeHealthLog;
    snapshot.nvmeCriticalWarning = log[0];
    snapshot.nvmeCompositeTemperatureKelvin = le16(log.data() + 1);
    snapshot.nvmeAvailableSparePercent = log[3];
    snapshot.nvmeAvailableSpareThresholdPercent = log[4];
    snapshot.nvmePercentageUsed = log[5];
    // The counters stay as 16 raw bytes because 128 bits do not fit a built-in standard integer.
    snapshot.nvmeDataUnitsRead = counterAt(log, 32);
    snapshot.nvmeDataUnitsWritten = counterAt(log, 48);
    snapshot.nvmePowerCycles = counterAt(log, 112);
    snapshot.nvmePowerOnHours = counterAt(log, 128);
    snapshot.nvmeUnsafeShutdowns = counterAt(log, 144);
    snapshot.nvmeMediaDataErrors = counterAt(log, 160);
    snapshot.nvmeErrorLogEntries = counterAt(log, 176);
}

}  // namespace ovl::sources
