#include "fs/iso9660/iso9660_names.h"

#include "base/tool_error.h"
#include "core/text.h"
#include "image/entry_name.h"

namespace ovl::fs::iso9660 {
namespace {

constexpr std::size_t kMaxVersionDigits = 5;

std::string escaped(unsigned char c) {
    static const char* digits = "0123456789ABCDEF";
    return std::string{'%', digits[c >> 4], digits[c & 0xF]};
}

bool needsEscape(unsigned char c, bool escapeHighBytes) {
    if (c < 0x20 || c == 0x7F || c == '%') return true;
    if (c >= 0x80) return escapeHighBytes;
    return std::string_view("\"/\\:*?<>|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string jolietText(const std::uint8_t* identifier, std::size_t length) {
    if (length % 2 != 0) throw ToolError("ISO 9660 Joliet identifier has an odd length");
    std::string text;
    if (strictUtf16ToUtf8(utf16FromBigEndian(identifier, length), text) != Utf16Check::valid) {
        throw ToolError("ISO 9660 Joliet identifier contains a lone UTF-16 surrogate");
    }
    return text;
}

}  // namespace

std::string isoIdentifierName(const std::uint8_t* identifier, std::size_t length, bool isDirectory, bool joliet) {
    std::string text = joliet ? jolietText(identifier, length)
                              : std::string(reinterpret_cast<const char*>(identifier), length);
    if (!isDirectory) {
        if (text.empty()) throw ToolError("empty ISO 9660 file identifier");
        const std::size_t semicolon = text.rfind(';');
        if (semicolon != std::string::npos) {
            const std::size_t digits = text.size() - semicolon - 1;
            bool version = digits >= 1 && digits <= kMaxVersionDigits;
            for (std::size_t i = semicolon + 1; version && i < text.size(); ++i) version = text[i] >= '0' && text[i] <= '9';
            if (version) text.resize(semicolon);
        }
        if (text.empty()) throw ToolError("empty ISO 9660 file identifier");
        if (text.back() == '.') text.pop_back();
    }
    if (text.empty()) throw ToolError("empty ISO 9660 file identifier");
    return safeIsoName(text, !joliet, joliet ? "Joliet" : "ISO 9660");
}

std::string safeIsoName(std::string_view bytes, bool escapeHighBytes, const std::string& label) {
    std::string name;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (needsEscape(u, escapeHighBytes)) {
            name += escaped(u);
        } else {
            name += c;
        }
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        const auto last = static_cast<unsigned char>(name.back());
        name.pop_back();
        name += escaped(last);
    }
    if (!name.empty() && !image::isSafeEntryName(name)) {
        name = escaped(static_cast<unsigned char>(name[0])) + name.substr(1);
    }
    if (!image::isSafeEntryName(name)) throw ToolError("unrepresentable " + label + " name");
    return name;
}

}  // namespace ovl::fs::iso9660
