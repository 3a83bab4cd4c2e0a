#include "fs/ntfs/ntfs_name.h"

#include "base/tool_error.h"
#include "core/text.h"

namespace ovl::fs::ntfs {

std::string decodeNtfsName(std::u16string_view units) {
    std::string text;
    text.reserve(units.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        const char32_t unit = units[k];
        if (unit >= 0xDC00 && unit <= 0xDFFF) throw ToolError("invalid NTFS Unicode name");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) {
                throw ToolError("invalid NTFS Unicode name");
            }
            appendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (units[++k] - 0xDC00));
            continue;
        }
        appendUtf8(text, unit);
    }
    return text;
}

std::u16string upcaseNtfsName(std::u16string_view units, const NtfsUpcase& upcase) {
    std::u16string upper(units);
    for (char16_t& unit : upper) unit = static_cast<char16_t>(upcase[unit]);
    return upper;
}

}  // namespace ovl::fs::ntfs
