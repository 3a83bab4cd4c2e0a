#include "fs/byte_entry_name.h"

#include <string_view>

#include "base/tool_error.h"
#include "core/text.h"
#include "image/entry_name.h"

namespace ovl::fs {
namespace {

void appendEscape(std::string& out, std::uint8_t byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

bool needsEscape(std::uint8_t byte, bool keepHigh) {
    return byte < 0x20 || byte == 0x7F || (byte > 0x7F && !keepHigh) || std::string_view("%\"/\\:*?<>|").find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

std::string escapeByteName(std::span<const std::uint8_t> name, const char* unrepresentableMessage,
                           bool keepValidUtf8) {
    const bool keepHigh =
        keepValidUtf8 && isValidUtf8({reinterpret_cast<const char*>(name.data()), name.size()});
    std::string out;
    out.reserve(name.size());
    for (const std::uint8_t byte : name) {
        if (needsEscape(byte, keepHigh)) {
            appendEscape(out, byte);
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
        const auto last = static_cast<std::uint8_t>(out.back());
        out.pop_back();
        appendEscape(out, last);
    }
    if (!out.empty() && !image::isSafeEntryName(out)) {
        std::string escaped;
        appendEscape(escaped, static_cast<std::uint8_t>(out.front()));
        out.replace(0, 1, escaped);
    }
    if (!image::isSafeEntryName(out)) throw ToolError(unrepresentableMessage);
    return out;
}

}  // namespace ovl::fs
