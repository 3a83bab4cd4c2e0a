// The bodies of the five PAR 2.0 packet kinds the engine writes and reads (Main, FileDesc,
// IFSC, RecvSlic, Creator), and the file and recovery set identifiers derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/par2/md5.h"
#include "integrity/par2/par2_packet.h"

namespace ovl::integrity::par2 {

// The largest slice a set may declare. 32768 slices of 1 GiB cover 32 TiB, beyond any file this
// program protects; the cap bounds the zero padding a forged set can make a verification hash.
inline constexpr std::uint64_t kPar2MaxSliceSize = 1ull << 30;

struct Par2MainPacket {
    std::uint64_t sliceSize = 0;
    std::vector<Md5Digest> recoverableFileIds;     // ascending, compared byte by byte
    std::vector<Md5Digest> nonRecoverableFileIds;  // the engine writes none
};

struct Par2FileDescription {
    Md5Digest fileId{};
    Md5Digest fileMd5{};
    Md5Digest first16kMd5{};  // MD5 of the first 16384 bytes, of the whole file when shorter
    std::uint64_t length = 0;
    std::string name;  // UTF-8, the file's own name without any directory part
};

struct Par2SliceChecksum {
    Md5Digest md5{};
    std::uint32_t crc32 = 0;
};

// One entry per slice in slice order; the last slice is zero-padded before hashing.
struct Par2SliceChecksums {
    Md5Digest fileId{};
    std::vector<Par2SliceChecksum> entries;
};

struct Par2RecoverySlice {
    std::uint32_t exponent = 0;
    std::vector<std::uint8_t> data;
};

// The bytes of the first 16384 bytes that a file description's second hash covers.
inline constexpr std::size_t kPar2First16k = 16384;

std::vector<std::uint8_t> writeMainPacketBody(const Par2MainPacket& main);
std::vector<std::uint8_t> writeFileDescriptionBody(const Par2FileDescription& description);
std::vector<std::uint8_t> writeSliceChecksumBody(const Par2SliceChecksums& checksums);
std::vector<std::uint8_t> writeRecoverySliceBody(const Par2RecoverySlice& slice);
// "Created by ..." without terminator, zero bytes up to a multiple of 4.
std::vector<std::uint8_t> writeCreatorBody(std::string_view text);

// MD5 of the first-16k MD5, the length (u64 LE) and the name's UTF-8 bytes.
Md5Digest par2FileId(const Md5Digest& first16kMd5, std::uint64_t length, std::string_view name);
// MD5 of the serialised Main packet body.
Md5Digest par2SetId(const Par2MainPacket& main);

// Each refuses a malformed body with a ToolError and returns nothing partial.
Par2MainPacket parseMainPacket(const Par2Packet& packet);
Par2FileDescription parseFileDescriptionPacket(const Par2Packet& packet);
Par2SliceChecksums parseSliceChecksumPacket(const Par2Packet& packet);
Par2RecoverySlice parseRecoverySlicePacket(const Par2Packet& packet);
// The body with its trailing zero bytes removed.
std::string par2CreatorText(const Par2Packet& packet);

}  // namespace ovl::integrity::par2
