// PAR 2.0 packet framing: the 64-byte header (magic, length, packet hash, recovery set id,
// type) around a body, and the scanner that finds the intact packets of a damaged file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "integrity/par2/md5.h"

namespace ovl::integrity::par2 {

using Par2PacketType = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kPar2HeaderSize = 64;

// "PAR 2.0", a zero byte, the type word, zero bytes up to 16.
Par2PacketType par2PacketType(std::string_view word);
const Par2PacketType& par2MainType();
const Par2PacketType& par2FileDescriptionType();
const Par2PacketType& par2SliceChecksumType();
const Par2PacketType& par2RecoverySliceType();
const Par2PacketType& par2CreatorType();

// One intact packet as found in a file.
struct Par2Packet {
    std::uint64_t length = 0;
    Md5Digest hash{};
    Md5Digest setId{};
    Par2PacketType type{};
    std::vector<std::uint8_t> body;
};

// A packet is of a kind when its type field equals the kind's 16 bytes exactly.
bool isPar2PacketOfType(const Par2Packet& packet, const Par2PacketType& type);

// The 64-byte header of a packet whose body is `bodyLength` bytes and whose packet hash (MD5 of
// set id, type and body) is already known; lets a large body be written without copying it.
std::array<std::uint8_t, kPar2HeaderSize> par2PacketHeader(const Md5Digest& setId, const Par2PacketType& type,
                                                           std::uint64_t bodyLength, const Md5Digest& packetHash);

// Header and body; the body length must be a multiple of 4 ("PAR2 packet body must be a
// multiple of 4 bytes").
std::vector<std::uint8_t> framePar2Packet(const Md5Digest& setId, const Par2PacketType& type,
                                          const std::vector<std::uint8_t>& body);
void appendPar2Packet(const Md5Digest& setId, std::vector<std::uint8_t>& buffer, const Par2PacketType& type,
                      const std::vector<std::uint8_t>& body);

// An intact packet seen in place inside the scanned buffer.
struct Par2PacketView {
    std::uint64_t length = 0;
    const std::uint8_t* header = nullptr;  // the 64 header bytes
    const std::uint8_t* body = nullptr;    // length - 64 bytes
};

// Calls `visit` for every intact packet of the buffer in file order, without copying; returns
// the damaged count. The rules are those of scanPar2Packets.
template <typename Visit>
std::uint64_t forEachPar2Packet(const std::uint8_t* bytes, std::size_t length, Visit visit);

// True when the 8 bytes at `bytes` are the packet magic ("PAR2", a zero byte, "PKT").
bool isPar2MagicAt(const std::uint8_t* bytes);

// Every intact packet of the buffer in file order; never fails. A magic followed by an
// impossible length, a packet running past the buffer or a hash mismatch adds one to
// `damaged` (when given) and the scan goes on one byte after that magic.
std::vector<Par2Packet> scanPar2Packets(const std::uint8_t* bytes, std::size_t length,
                                        std::uint64_t* damaged = nullptr);

// The position of the next intact packet at or after `from`, or false; `damaged` counts the
// broken candidates passed over.
bool findNextPar2Packet(const std::uint8_t* bytes, std::size_t length, std::size_t& from, Par2PacketView& view,
                        std::uint64_t& damaged);

// The cheap half of that search: the next magic at or after `from` followed by a possible
// length, its hash not yet checked. `from` becomes the candidate's offset; magics with an
// impossible length are counted in `damaged` and passed over. The packet is intact when
// par2PacketHashMatches; otherwise the search goes on one byte after its magic.
bool findNextPar2Candidate(const std::uint8_t* bytes, std::size_t length, std::size_t& from, Par2PacketView& view,
                           std::uint64_t& damaged);
bool par2PacketHashMatches(const Par2PacketView& view);
// par2PacketHashMatches of each of `count` packets (1 or 0 in `matches`), their MD5s taken
// together: packets of a set mostly share one length.
void par2PacketHashesMatch(const Par2PacketView* views, std::size_t count, char* matches);

template <typename Visit>
std::uint64_t forEachPar2Packet(const std::uint8_t* bytes, std::size_t length, Visit visit) {
    std::uint64_t damaged = 0;
    std::size_t at = 0;
    Par2PacketView view;
    while (findNextPar2Packet(bytes, length, at, view, damaged)) visit(view);
    return damaged;
}

}  // namespace ovl::integrity::par2
