// Any bytes (a name or detail a reader found in an image) as a string of the extraction report:
// the result is one quoted JSON string of valid UTF-8 with no raw control byte, and reading its
// escapes back gives the input wherever the input was valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "files/extraction_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string json = ovl::files::escapeJsonString(text);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"' || !ovl::core::isValidUtf8(json)) std::abort();
    std::string back;
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const char c = json[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == '"') std::abort();
        if (c != '\\') {
            back.push_back(c);
            continue;
        }
        if (i + 2 >= json.size()) std::abort();
        const char e = json[++i];
        if (e == '"' || e == '\\') {
            back.push_back(e);
        } else if (e == 'u' && i + 5 < json.size() && json.compare(i + 1, 2, "00") == 0) {
            const int high = ovl::core::hexDigitValue(json[i + 3]);
            const int low = ovl::core::hexDigitValue(json[i + 4]);
            if (high < 0 || low < 0 || high * 16 + low >= 0x20) std::abort();
            back.push_back(static_cast<char>(high * 16 + low));
            i += 4;
        } else {
            std::abort();
        }
    }
    if (ovl::core::isValidUtf8(text) && back != text) std::abort();
    return 0;
}
