#include "sources/report_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ovl::sources {
namespace {

constexpr std::size_t lineBufferSize = 512;

bool isPrintable(std::uint8_t byte) { return byte >= 32 && byte <= 126; }

}  // namespace

std::string formatLine(const char* format, ...) {
    char buffer[lineBufferSize];
    std::va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (written <= 0) return {};
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(written), lineBufferSize - 1));
}

bool hasLiteralAt(const std::uint8_t* data, std::size_t length, std::size_t offset, std::string_view literal) {
    if (offset > length || literal.size() > length - offset) return false;
    return std::memcmp(data + offset, literal.data(), literal.size()) == 0;
}

std::string printableText(const std::uint8_t* data, std::size_t length) {
    std::string text(length, '.');
    for (std::size_t i = 0; i < length; ++i) {
        if (isPrintable(data[i])) text[i] = static_cast<char>(data[i]);
    }
    return text;
}

std::string printablePrefix(const std::uint8_t* data, std::size_t length, std::size_t maximum) {
    std::string text;
    for (std::size_t i = 0; i < length && i < maximum && isPrintable(data[i]); ++i) {
        text.push_back(static_cast<char>(data[i]));
    }
    return text;
}

}  // namespace ovl::sources
