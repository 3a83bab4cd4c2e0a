// Writes and copies drive-health.toml files for the end-to-end tests:
//
//   drive_health_fixture write <dir>
//       Writes evidence with both snapshots (an NVMe log before, a SMART page with attributes
//       after, details holding quotes, backslashes, control characters and UTF-8).
//   drive_health_fixture copy <from-dir> <to-dir>
//       Reads <from-dir>/drive-health.toml and writes what it read into <to-dir>.
// Exit 0, or 2 with the error's text on standard error.
#include <cstdio>
#include <string>

#include "base/tool_error.h"
#include "sources/drive_health_file.h"

namespace {

using namespace ovl;

sources::DriveHealthEvidence fixture() {
    sources::DriveHealthEvidence evidence;
    evidence.mediaKind = sources::MediaKind::solidState;
    evidence.bus = "NVMe";

    sources::HealthSnapshot before;
    before.capturedUtc = "2024-05-01T10:00:00Z";
    before.driveNumber = 2;
    before.ataQueryStatus = sources::HealthQueryStatus::unsupported;
    before.ataStatusDetail = "IOCTL_STORAGE_PREDICT_FAILURE failed (errno 25): Inappropriate ioctl for device";
    before.nvmeQueryStatus = sources::HealthQueryStatus::available;
    before.nvmeStatusDetail = "standardized NVMe SMART / Health Information log page 02h";
    before.nvmeHealthLogPresent = true;
    for (std::size_t i = 0; i < before.nvmeHealthLog.size(); ++i) {
        before.nvmeHealthLog[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    before.nvmeHealthLog[0] = 0;
    sources::parseNvmeHealthLog(before);
    evidence.before = before;

    sources::HealthSnapshot after;
    after.capturedUtc = "2024-05-01T12:34:56Z";
    after.driveNumber = 2;
    after.ataQueryStatus = sources::HealthQueryStatus::available;
    after.ataStatusDetail =
        "say \"hi\" to C:\\path\twith\ttabs\nand lines\r\n, a bell \x07 and caf\xc3\xa9 \xe2\x80\x94 end";
    after.predictFailureKnown = true;
    after.ataSmartDataPresent = true;
    after.ataSmartData[0] = 0x10;
    const std::uint8_t slots[3][12] = {{5, 0x33, 0, 100, 100, 0, 0, 0, 0, 0, 0, 0},
                                       {9, 0x32, 0, 97, 97, 0x10, 0x27, 0, 0, 0, 0, 0},
                                       {194, 0x22, 0, 64, 40, 0x24, 0, 0x0F, 0, 0x2D, 0xFF, 0}};
    for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t b = 0; b < 12; ++b) after.ataSmartData[2 + 12 * s + b] = slots[s][b];
    }
    sources::parseSmartAttributes(after);
    after.nvmeQueryStatus = sources::HealthQueryStatus::timedOut;
    after.nvmeStatusDetail = "IOCTL_STORAGE_QUERY_PROPERTY(NVMe health log) failed (errno 110): Connection timed out";
    evidence.after = after;
    return evidence;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "write" && argc == 3) {
            sources::writeDriveHealthFile(argv[2], fixture());
        } else if (mode == "copy" && argc == 4) {
            sources::writeDriveHealthFile(argv[3], sources::readDriveHealthFile(argv[2]));
        } else {
            std::fprintf(stderr, "usage: drive_health_fixture write <dir> | copy <from-dir> <to-dir>\n");
            return 1;
        }
    } catch (const ovl::ToolError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
