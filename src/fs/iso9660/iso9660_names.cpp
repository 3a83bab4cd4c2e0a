/*
 * Turns the bytes of a file identifier into an entry name. Joliet text is decoded first, then a
 * file loses its version and one final dot, and escaping comes last so that it works on the
 * finished name. Rock Ridge names skip the first steps and enter at safeIsoName.
 */
#include "fs/iso9660/iso9660_names.h"

#include "base/tool_error.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"

namespace ovl::fs::iso9660 {
namespace {

constexpr std::size_t kMaxVersionDigits = 5;

std::string jolietText(const std::uint8_t* identifier, std::size_t length) {
    if (length % 2 != 0) throw ToolError("ISO 9660 Joliet identifier has an odd length");
    std::string text;
    if (core::strictUtf16ToUtf8(core::utf16FromBigEndian(identifier, length), text) != core::Utf16Check::valid) {
        throw ToolError("ISO 9660 Joliet identifier contains a lone UTF-16 surrogate");
    }
    return text;
}

}  // namespace

// "README.TXT;1" becomes "README.TXT" and "FOO.;1" becomes "FOO". Directory identifiers keep
// semicolons and dots.
std::string isoIdentifierName(const std::uint8_t* identifier, std::size_t length, bool isDirectory, bool joliet) {
    std::string text =
        joliet ? jolietText(identifier, length) : std::string(reinterpret_cast<const char*>(identifier), length);
    if (!isDirectory) {
        if (text.empty()) throw ToolError("empty ISO 9660 file identifier");
        const std::size_t semicolon = text.rfind(';');
        if (semicolon != std::string::npos) {
            const std::size_t digits = text.size() - semicolon - 1;
            // The part after the last semicolon is a version if it has one to five digits; "A;B"
            // and "A;123456" stay whole.
            bool version = digits >= 1 && digits <= kMaxVersionDigits;
            for (std::size_t i = semicolon + 1; version && i < text.size(); ++i)
                version = text[i] >= '0' && text[i] <= '9';
            if (version) text.resize(semicolon);
        }
        if (text.empty()) throw ToolError("empty ISO 9660 file identifier");
        if (text.back() == '.') text.pop_back();
    }
    // Catches a file named just ".", emptied by the step above, and empty directory identifiers.
    if (text.empty()) throw ToolError("empty ISO 9660 file identifier");
    return safeIsoName(text, !joliet, joliet ? "Joliet" : "ISO 9660");
}

std::string safeIsoName(std::string_view bytes, bool escapeHighBytes, const std::string& label) {
    // Joliet text was decoded strictly, so it is valid UTF-8 whenever its high bytes are kept.
    const std::string unrepresentable = "unrepresentable " + label + " name";
    return escapeByteName({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, unrepresentable.c_str(),
                          !escapeHighBytes);
}

}  // namespace ovl::fs::iso9660
