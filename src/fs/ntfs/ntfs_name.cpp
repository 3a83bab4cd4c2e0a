/*
 * Turns names into UTF-8 text and folds their case one UTF-16 unit at a time.
 */
#include "fs/ntfs/ntfs_name.h"

#include "base/tool_error.h"
#include "core/text.h"

namespace ovl::fs::ntfs {

std::string decodeNtfsName(std::u16string_view units) {
    std::string text;
    if (core::strictUtf16ToUtf8(units, text) != core::Utf16Check::valid) throw ToolError("invalid NTFS Unicode name");
    return text;
}

std::u16string upcaseNtfsName(std::u16string_view units, const NtfsUpcase& upcase) {
    std::u16string upper(units);
    // The index is not checked and can reach 65535, so the table must be full size.
    for (char16_t& unit : upper) unit = static_cast<char16_t>(upcase[unit]);
    return upper;
}

}  // namespace ovl::fs::ntfs
