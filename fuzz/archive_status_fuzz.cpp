// Any bytes as "ARCHIVE_STATUS.txt": each value found lies within one line, and a value written
// back as a status detail reads back unchanged when it holds nothing the writer escapes (a
// control character, a byte that is not UTF-8) and no carriage return, which it turns into a
// space; any value reads back, once written, as text that a second write keeps unchanged.
//
// Seed: corpus/archive_status_fuzz/ (tools/make_archive_fuzz_seeds.sh), the status files of
// archives the program made and then failed to repair.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_status.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"state", "updated_utc", "detail"}) {
        const std::string value = ovl::archive::findArchiveStatusValue(text, key);
        if (value.find('\n') != std::string::npos) __builtin_trap();
        const std::string once = ovl::archive::findArchiveStatusValue(
            ovl::archive::renderArchiveStatus("complete", "2024-01-01T00:00:00Z", value), "detail");
        const std::string twice = ovl::archive::findArchiveStatusValue(
            ovl::archive::renderArchiveStatus("complete", "2024-01-01T00:00:00Z", once), "detail");
        if (twice != once) __builtin_trap();
        if (value.find('\r') != std::string::npos) continue;  // the writer turns it into a space
        if (ovl::core::escapeControlCharacters(value) == value && once != value) __builtin_trap();
    }
    return 0;
}
