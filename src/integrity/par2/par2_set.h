// Reading a PAR 2.0 recovery set back from its files, however damaged: the index file and its
// recovery volumes are found by name, their intact packets gathered into one Par2Set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "integrity/par2/md5.h"
#include "integrity/par2/par2_packet_bodies.h"

namespace ovl::integrity::par2 {

class Par2Workers;

// Where a recovery slice's data lies: `length` bytes from `offset` of set file `file` (an index
// into Par2Set::files). The data itself is read only when a repair needs it.
struct Par2RecoverySliceRef {
    std::size_t file = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const Par2RecoverySliceRef&) const = default;
};

struct Par2Set {
    Md5Digest setId{};
    Par2MainPacket main;
    std::map<Md5Digest, Par2FileDescription> fileDescriptions;
    std::map<Md5Digest, Par2SliceChecksums> sliceChecksums;
    std::map<std::uint32_t, Par2RecoverySliceRef> recoverySlices;  // by exponent
    std::vector<std::filesystem::path> files;  // the set files read, in order (empty: bytes in memory)
    std::string creatorText;
    std::uint64_t damagedPackets = 0;
    std::uint64_t recordBytes = 0;  // what the kept packets cost, within kPar2SetRecordBudget
    bool mainFound = false;
};

// The memory a loaded set may keep for its packets (descriptions, checksums, recovery slice
// locations): far beyond any real set, which needs well under 1 MiB per 32768 slices.
inline constexpr std::uint64_t kPar2SetRecordBudget = 64u << 20;

// The set path itself when anything exists there, then every other regular file of its folder
// whose name `belongs` accepts, in listing order. A link on the set path throws; the folder is
// listed without following one.
std::vector<std::filesystem::path> par2FilesBeside(const std::filesystem::path& setPath,
                                                   const std::function<bool(const std::string& name)>& belongs);

// par2FilesBeside for the set's volumes: files named <stem>.vol*.par2 (stem: the set's file name
// without its last extension).
std::vector<std::filesystem::path> findPar2Files(const std::filesystem::path& setPath);

// Adds the intact packets of one set file's bytes, held in memory, recorded as a set file with
// an empty path: once a Main packet is taken, packets of other sets are skipped; the first
// description, checksum list and recovery slice of each id or exponent wins. A malformed body
// throws the parser's ToolError; kept packets beyond kPar2SetRecordBudget throw "PAR2 set needs
// more than 67108864 bytes for its packets; it cannot be loaded". The bytes are scanned through a
// window of `windowBytes`, with the packet hashes taken on `workers` when given; the result is
// the same.
void addPar2SetBytes(Par2Set& set, const std::uint8_t* bytes, std::size_t length, Par2Workers* workers = nullptr,
                     std::uint64_t windowBytes = UINT64_MAX);

// "no PAR2 files found for " + path; "PAR2 set has no readable main packet: " + path. Each set
// file is scanned through a window of par2SetWindowBytes; recovery data is not read. Without
// `workers` the load makes its own.
Par2Set loadPar2Set(const std::filesystem::path& setPath, Par2Workers* workers = nullptr);

// The window through which a set file is scanned: an eighth of the memory budget, between 64 KiB
// and 64 MiB.
std::uint64_t par2SetWindowBytes();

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

}  // namespace ovl::integrity::par2
