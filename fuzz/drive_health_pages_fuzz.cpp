// The ATA SMART data page and the NVMe health log as a drive hands them over (parsed as root):
// the input holds the page and the log of the snapshot before a capture, then those of the
// snapshot after it (each 512 bytes; a short input is padded with zeros). The decoded fields
// keep their invariants, the verdict on the two snapshots is drawn, and the evidence file made
// of them reads back.
//
// Seed: corpus/drive_health_pages_fuzz/ (tools/make_archive_fuzz_seeds.sh), the pages of the test
// helper's drive-health.toml.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/tool_error.h"
#include "sources/drive_health_assessment.h"
#include "sources/drive_health_file.h"

namespace {

ovl::sources::HealthSnapshot snapshot(const std::uint8_t* data, std::size_t size, std::size_t at) {
    ovl::sources::HealthSnapshot s;
    s.capturedUtc = "2024-01-01T00:00:00Z";
    s.driveNumber = 0;
    s.ataQueryStatus = ovl::sources::HealthQueryStatus::available;
    s.nvmeQueryStatus = ovl::sources::HealthQueryStatus::available;
    s.predictFailureKnown = true;
    s.ataSmartDataPresent = true;
    s.nvmeHealthLogPresent = true;
    auto fill = [&](auto& page, std::size_t from) {
        if (from < size) std::copy_n(data + from, std::min(page.size(), size - from), page.begin());
    };
    fill(s.ataSmartData, at);
    fill(s.nvmeHealthLog, at + ovl::sources::smartPageSize);
    ovl::sources::parseSmartAttributes(s);
    ovl::sources::parseNvmeHealthLog(s);
    if (s.smartAttributes.size() > ovl::sources::smartAttributeSlots) __builtin_trap();
    for (const ovl::sources::SmartAttribute& a : s.smartAttributes) {
        if (a.id == 0 || a.id == 255 || a.rawValue != ovl::sources::smartRawValue(a.rawBytes)) __builtin_trap();
    }
    if (s.nvmeCriticalWarning != s.nvmeHealthLog[0]) __builtin_trap();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kSnapshotBytes = ovl::sources::smartPageSize + ovl::sources::nvmeHealthLogSize;
    ovl::sources::DriveHealthEvidence evidence;
    evidence.mediaKind = ovl::sources::MediaKind::solidState;
    evidence.bus = "NVMe";
    evidence.before = snapshot(data, size, 0);
    evidence.after = snapshot(data, size, kSnapshotBytes);
    evidence.assessment = ovl::sources::summarizeDriveHealth(evidence);
    if (evidence.assessment.code < 0 || evidence.assessment.code > 5) __builtin_trap();
    const std::string written = ovl::sources::formatDriveHealthToml(evidence);
    try {
        if (ovl::sources::formatDriveHealthToml(ovl::sources::parseDriveHealthToml(written)) != written)
            __builtin_trap();
    } catch (const ovl::ToolError&) {
        __builtin_trap();  // the reader refused what the writer wrote of a drive's own bytes
    }
    return 0;
}
