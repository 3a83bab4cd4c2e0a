#include "platform/case_mapping.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace ovl::platform {
namespace {

locale_t utf8Locale() {
    // Built once and never changed; the C library's locale object is immutable after creation.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

char32_t lowerCaseCodePoint(char32_t c) {
    const locale_t locale = utf8Locale();
    if (locale == static_cast<locale_t>(0)) {
        return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    }
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

}  // namespace ovl::platform
