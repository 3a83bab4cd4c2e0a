// Any bytes as "drive-health.toml": the strict reader returns the evidence or throws ToolError;
// evidence it returns writes to a text that reads back to the same text once more.
//
// Seed: corpus/drive_health_file_fuzz/ (tools/make_archive_fuzz_seeds.sh), files written by the
// drive-health command on this machine's disks and by the test helper with both snapshots.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/tool_error.h"
#include "sources/drive_health_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string written;
    try {
        written = ovl::sources::formatDriveHealthToml(ovl::sources::parseDriveHealthToml(text));
    } catch (const ovl::ToolError&) {
        return 0;
    }
    try {
        if (ovl::sources::formatDriveHealthToml(ovl::sources::parseDriveHealthToml(written)) != written)
            __builtin_trap();
    } catch (const ovl::ToolError&) {
        __builtin_trap();  // the reader refused what the writer wrote
    }
    return 0;
}
