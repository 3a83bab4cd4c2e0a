// Any bytes (a name or detail a reader found in an image, a path, a message) as a JSON string, in
// both forms of control bytes: the result is one quoted JSON string of valid UTF-8 with no raw
// control byte, and reading its escapes back gives the input wherever the input was valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_escape.h"
#include "core/text.h"

namespace {

void check(std::string_view text, ovl::core::JsonControls controls) {
    const std::string json = ovl::core::jsonQuoted(text, controls);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"' || !ovl::core::isValidUtf8(json)) std::abort();
    const bool shortForms = controls == ovl::core::JsonControls::shortEscapes;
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
        const std::string_view letters = "btnfr";
        const std::string_view bytes = "\b\t\n\f\r";
        if (e == '"' || e == '\\') {
            back.push_back(e);
        } else if (shortForms && letters.find(e) != std::string_view::npos) {
            back.push_back(bytes[letters.find(e)]);
        } else if (e == 'u' && i + 5 < json.size() && json.compare(i + 1, 2, "00") == 0) {
            const int high = ovl::core::hexDigitValue(json[i + 3]);
            const int low = ovl::core::hexDigitValue(json[i + 4]);
            const int byte = high * 16 + low;
            if (high < 0 || low < 0 || byte >= 0x20) std::abort();
            // A byte with a short form is written that way when short forms are asked for.
            if (shortForms && bytes.find(static_cast<char>(byte)) != std::string_view::npos) std::abort();
            back.push_back(static_cast<char>(byte));
            i += 4;
        } else {
            std::abort();
        }
    }
    if (ovl::core::isValidUtf8(text) && back != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text, ovl::core::JsonControls::shortEscapes);
    check(text, ovl::core::JsonControls::unicodeEscapes);
    return 0;
}
