// The ranges of the values that shape an archive's chunks and frames, in one place: the capture's
// options accept no other, so neither its journal nor the archive's manifest may record another.
// Readers size what they read by these values, so each is held to the same rule wherever it is
// read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovl::archive {

// --chunk-size-gib: whole GiB, from 1 to 2^34 - 1 (the largest count whose bytes fit 64 bits).
inline constexpr std::uint64_t kChunkSizeUnit = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMinChunkSizeGiB = 1;
inline constexpr std::uint64_t kMaxChunkSizeGiB = (std::uint64_t{1} << 34) - 1;

constexpr bool chunkSizeGiBInRange(std::uint64_t gib) { return gib >= kMinChunkSizeGiB && gib <= kMaxChunkSizeGiB; }

// A chunk size in bytes that --chunk-size-gib can give.
constexpr bool isOptionChunkSize(std::uint64_t bytes) {
    return bytes % kChunkSizeUnit == 0 && chunkSizeGiBInRange(bytes / kChunkSizeUnit);
}

// --frame-span-mib: a signed 32-bit count of MiB; 0 writes one frame per chunk. A span may not
// exceed the chunk size.
inline constexpr std::uint64_t kFrameSpanUnit = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxFrameSpanMiB = 2147483647u;

constexpr bool frameSpanFitsChunk(std::uint64_t spanBytes, std::uint64_t chunkBytes) { return spanBytes <= chunkBytes; }

// A frame span in bytes that --frame-span-mib can give for some chunk size.
constexpr bool frameSpanInRange(std::uint64_t spanBytes) {
    return spanBytes % kFrameSpanUnit == 0 && spanBytes / kFrameSpanUnit <= kMaxFrameSpanMiB;
}

// A frame span in bytes that --frame-span-mib can give for this chunk size.
constexpr bool isOptionFrameSpan(std::uint64_t spanBytes, std::uint64_t chunkBytes) {
    return frameSpanInRange(spanBytes) && frameSpanFitsChunk(spanBytes, chunkBytes);
}

// The rules in words, for a refusal of a recorded value: what follows "it must be ".
inline std::string chunkSizeRule() {
    return "a whole number of GiB (" + std::to_string(kChunkSizeUnit) + " bytes) from " +
           std::to_string(kMinChunkSizeGiB) + " to " + std::to_string(kMaxChunkSizeGiB) +
           " GiB, as --chunk-size-gib allows";
}

// `chunkSizeKey` names the chunk size the span is held to where it is recorded (isOptionFrameSpan);
// empty where it is held to no chunk size (frameSpanInRange).
inline std::string frameSpanRule(std::string_view chunkSizeKey) {
    const std::string chunk = chunkSizeKey.empty() ? "" : " and not above " + std::string(chunkSizeKey);
    return "0 (one frame per chunk) or a whole number of MiB (" + std::to_string(kFrameSpanUnit) + " bytes) up to " +
           std::to_string(kMaxFrameSpanMiB) + " MiB" + chunk + ", as --frame-span-mib allows";
}

}  // namespace ovl::archive
