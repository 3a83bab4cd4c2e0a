/*
 * Passes text to the C streams by length, so it needs no terminator and zero bytes inside it are
 * written too.
 */
#include "core/console_output.h"

#include <cstdio>

namespace ovl::core {

void writeStandardOutput(std::string_view text) {
    writeStandardOutputUnflushed(text);
    flushStandardOutput();
}

void writeStandardOutputUnflushed(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void flushStandardOutput() { std::fflush(stdout); }

void writeStandardError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ovl::core
