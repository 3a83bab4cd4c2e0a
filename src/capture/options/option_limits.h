// The limits of the capture's numeric options, in one place: the archive command's parser and
// range checks apply them to what the user types, and a resume applies them to what the journal
// recorded, so that a journal can never carry a value the command line would have refused.
#pragma once

#include <cstdint>

namespace ovl::capture {

// The range of a level or worker count that a capture may compress with: what its options accept,
// and so all that its journal may record.
inline constexpr std::int32_t kMinCompressionLevel = 1;
inline constexpr std::int32_t kMaxCompressionLevel = 22;
inline constexpr std::int32_t kMaxCompressionWorkers = 64;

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

// A frame span in bytes that --frame-span-mib can give for this chunk size.
constexpr bool isOptionFrameSpan(std::uint64_t spanBytes, std::uint64_t chunkBytes) {
    return spanBytes % kFrameSpanUnit == 0 && spanBytes / kFrameSpanUnit <= kMaxFrameSpanMiB &&
           frameSpanFitsChunk(spanBytes, chunkBytes);
}

// --par2-redundancy, in percent.
inline constexpr std::int32_t kMinPar2RedundancyPercent = 1;
inline constexpr std::int32_t kMaxPar2RedundancyPercent = 100;

constexpr bool par2RedundancyInRange(std::int32_t percent) {
    return percent >= kMinPar2RedundancyPercent && percent <= kMaxPar2RedundancyPercent;
}

// --max-consecutive-failures: a signed 32-bit count that may not be negative. The journal keeps it
// unsigned, so it may hold no more than this either: a larger value would turn negative where it
// is used again.
inline constexpr std::uint32_t kMaxConsecutiveFailures = 2147483647u;

}  // namespace ovl::capture
