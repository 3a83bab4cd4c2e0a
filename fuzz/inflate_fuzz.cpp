// The DEFLATE decoder against the bit-at-a-time reference decoder of the tests: the same
// result, counts and output on any input and capacity; and the zlib wrappers on the same bytes.
// Input: four bytes of output capacity (modulo 256 KiB), then the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/core/inflate_reference.h"
#include "base/tool_error.h"
#include "core/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t capacity = 0;
    std::memcpy(&capacity, data, 4);
    capacity %= 1u << 18;
    const std::uint8_t* stream = data + 4;
    const auto length = static_cast<std::uint32_t>(size - 4);

    for (bool withOutput : {true, false}) {
        static std::vector<std::uint8_t> out((1u << 18) + 1), expected((1u << 18) + 1);
        std::uint32_t produced = capacity, consumed = length;
        const int result = ovl::core::inflateRaw(withOutput ? out.data() : nullptr, produced, stream, consumed);
        ovl::test::ReferenceInflater reference(withOutput ? expected.data() : nullptr, capacity, stream, length);
        if (reference.run() != result) __builtin_trap();
        if (result > 0 && (produced != capacity || consumed != length)) __builtin_trap();
        if (result <= 0) {
            if (produced != reference.produced() || consumed != reference.consumed()) __builtin_trap();
            if (withOutput && std::memcmp(out.data(), expected.data(), produced) != 0) __builtin_trap();
        }
    }
    try {
        ovl::core::inflateZlibExact(stream, length, capacity);
    } catch (const ovl::ToolError&) {
    }
    try {
        ovl::core::inflateZlibBounded(stream, length, capacity);
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
