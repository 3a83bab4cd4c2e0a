// Reading a PAR 2.0 recovery set back from its files, however damaged: the index file and its
// recovery volumes are found by name, their intact packets gathered into one Par2Set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "integrity/par2/md5.h"
#include "integrity/par2/par2_packet_bodies.h"

namespace ovl::par2 {

class Par2Workers;

struct Par2Set {
    Md5Digest setId{};
    Par2MainPacket main;
    std::map<Md5Digest, Par2FileDescription> fileDescriptions;
    std::map<Md5Digest, Par2SliceChecksums> sliceChecksums;
    // Recovery data by exponent. A set loaded without its recovery data keeps only the lengths.
    std::map<std::uint32_t, std::vector<std::uint8_t>> recoverySlices;
    std::map<std::uint32_t, std::uint64_t> recoverySliceLengths;
    std::string creatorText;
    std::uint64_t damagedPackets = 0;
    bool mainFound = false;
};

// The set path itself when anything exists there, then every regular file of its folder named
// <stem>.vol*.par2 (stem: the set's file name without its last extension), in listing order.
std::vector<std::filesystem::path> findPar2Files(const std::filesystem::path& setPath);

// Adds the intact packets of one set file's bytes: once a Main packet is taken, packets of other
// sets are skipped; the first description, checksum list and recovery slice of each id or
// exponent wins. A malformed body throws the parser's ToolError.
// With `workers` the packet hashes are taken on them; the result is the same.
void addPar2SetBytes(Par2Set& set, const std::uint8_t* bytes, std::size_t length, bool keepRecoveryData,
                     Par2Workers* workers = nullptr);

// "no PAR2 files found for " + path; "PAR2 set has no readable main packet: " + path.
// Verification passes keepRecoveryData = false: it only counts the recovery slices. Without
// `workers` the load makes its own.
Par2Set loadPar2Set(const std::filesystem::path& setPath, bool keepRecoveryData = true,
                    Par2Workers* workers = nullptr);

// ceil(length / sliceSize).
std::uint64_t par2SliceCount(std::uint64_t length, std::uint64_t sliceSize);

// A name from a file description must be one plain path component ("PAR2 set names a file with
// an unsafe name: " + name otherwise): never empty, ".", "..", nor holding a slash, a backslash
// or a zero byte, and valid UTF-8.
void requireSafePar2FileName(const std::string& name);

// "PAR2 supports at most 32768 slices; this set declares " + count, for a count above 32768.
void requirePar2SliceLimit(std::uint64_t count);

// The global index of each recoverable file's first slice. "PAR2 main packet names a file with
// no description packet; the set is incomplete"; the slice limit is enforced over the whole set.
std::map<Md5Digest, std::uint64_t> checkPar2SetComplete(const Par2Set& set);

}  // namespace ovl::par2
