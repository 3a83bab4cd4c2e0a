// Any bytes as "ARCHIVE_STATUS.txt": each value found lies within one line, and a value written
// back as a status detail reads back unchanged (unless it holds a carriage return, which the
// writer turns into a space).
//
// Seed: corpus/archive_status_fuzz/ (tools/make_archive_fuzz_seeds.sh), the status files of
// archives the program made and then failed to repair.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"state", "updated_utc", "detail"}) {
        const std::string value = ovl::archive::findArchiveStatusValue(text, key);
        if (value.find('\n') != std::string::npos) __builtin_trap();
        if (value.find('\r') != std::string::npos) continue;  // the writer turns it into a space
        const std::string written = ovl::archive::renderArchiveStatus("complete", "2024-01-01T00:00:00Z", value);
        if (ovl::archive::findArchiveStatusValue(written, "detail") != value) __builtin_trap();
    }
    return 0;
}
