// DEFLATE (RFC 1951) decoding and the strict zlib (RFC 1950) layer over it, for compressed E01
// chunks and the compressed files and extents of the filesystem readers. Nothing here compresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovl::core {

// Results of inflateRaw.
inline constexpr int kInflateDone = 0;                  // the last block was decoded
inline constexpr int kInflateOutputFull = 1;            // the output capacity is exhausted
inline constexpr int kInflateInputEnded = 2;            // input ended before the last block ended
inline constexpr int kInflateBadBlockType = -1;         // block type 3
inline constexpr int kInflateBadStoredLength = -2;      // LEN is not the complement of NLEN
inline constexpr int kInflateTooManyCodes = -3;         // more than 286 or 30 codes
inline constexpr int kInflateBadCodeLengthCode = -4;    // incomplete or over-subscribed
inline constexpr int kInflateRepeatWithoutLength = -5;  // code 16 with no previous length
inline constexpr int kInflateRepeatOverrun = -6;        // a repeat runs past the lengths
inline constexpr int kInflateBadLiteralLengths = -7;    // literal/length code not usable
inline constexpr int kInflateBadDistanceLengths = -8;   // distance code not usable
inline constexpr int kInflateNoEndOfBlock = -9;         // symbol 256 has length 0
inline constexpr int kInflateBadCode = -10;             // no such code, or symbol 286/287
inline constexpr int kInflateDistanceTooFar = -11;      // before the first output byte

// Decodes one raw DEFLATE stream. `output` may be null: then bytes are only counted and the
// capacity is not enforced. On 0 and on negative results, outputLength becomes the bytes
// produced and inputLength the bytes consumed (a partly used last byte counts); on 1 and 2
// both are left as given. Bytes of the output after those produced may have been overwritten.
int inflateRaw(std::uint8_t* output, std::uint32_t& outputLength, const std::uint8_t* input,
               std::uint32_t& inputLength);

// The largest output the zlib wrappers will produce (256 MiB).
inline constexpr std::uint64_t kZlibReaderLimit = 268435456;

// Accepts the two-byte header of a zlib stream long enough for its trailer: method 8, window
// field at most 7, check bits right, no preset dictionary. Throws ToolError otherwise.
void checkZlibHeader(const std::uint8_t* data, std::size_t length);

// Decodes a zlib stream that must expand to exactly expectedSize bytes and end exactly before
// its Adler-32 trailer. Throws ToolError on any fault; no partial output is returned.
std::vector<std::uint8_t> inflateZlibExact(const std::uint8_t* data, std::size_t length, std::uint64_t expectedSize);

// Decodes a zlib stream that expands to at most maxSize bytes; the result has the decoded size.
// Bytes after the trailer are ignored. Throws ToolError on any fault.
std::vector<std::uint8_t> inflateZlibBounded(const std::uint8_t* data, std::size_t length, std::uint64_t maxSize);

}  // namespace ovl::core
