/*
 * Builds PAR2 packets and finds them again in a block of bytes that may be damaged. Writing hashes
 * the set id, type and body and puts the finished header in front. Reading has two stages:
 * findNextPar2Candidate checks only the magic and the length field, and the MD5 comparison then
 * decides whether the candidate is intact. The views handed out point into the caller's bytes, so
 * they are valid only as long as those are; scanPar2Packets makes copies that stand alone.
 */
#include "integrity/par2/par2_packet.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::integrity::par2 {
namespace {

constexpr std::uint8_t kMagic[8] = {'P', 'A', 'R', '2', 0, 'P', 'K', 'T'};

}  // namespace

Par2PacketType par2PacketType(std::string_view word) {
    Par2PacketType type{};
    constexpr char prefix[] = "PAR 2.0";
    // Copies 7 characters and leaves byte 7 zero; the word starts at byte 8. "Main" fills bytes 8
    // to 11 and zeros the rest, while a word longer than 8 characters is cut.
    std::memcpy(type.data(), prefix, 7);
    for (std::size_t i = 0; i < word.size() && 8 + i < type.size(); ++i) {
        type[8 + i] = static_cast<std::uint8_t>(word[i]);
    }
    return type;
}

const Par2PacketType& par2MainType() {
    // Built on first use, which the language makes safe between threads, and kept until the
    // program ends, so the reference may be held.
    static const Par2PacketType type = par2PacketType("Main");
    return type;
}
const Par2PacketType& par2FileDescriptionType() {
    static const Par2PacketType type = par2PacketType("FileDesc");
    return type;
}
const Par2PacketType& par2SliceChecksumType() {
    static const Par2PacketType type = par2PacketType("IFSC");
    return type;
}
const Par2PacketType& par2RecoverySliceType() {
    static const Par2PacketType type = par2PacketType("RecvSlic");
    return type;
}
const Par2PacketType& par2CreatorType() {
    static const Par2PacketType type = par2PacketType("Creator");
    return type;
}

bool isPar2PacketOfType(const Par2Packet& packet, const Par2PacketType& type) { return packet.type == type; }

std::array<std::uint8_t, kPar2HeaderSize> par2PacketHeader(const Md5Digest& setId, const Par2PacketType& type,
                                                           std::uint64_t bodyLength, const Md5Digest& packetHash) {
    std::array<std::uint8_t, kPar2HeaderSize> header{};
    std::memcpy(header.data(), kMagic, 8);
    // The stored length counts the header as well as the body; the search relies on this when it
    // checks the field and steps over a packet.
    const std::uint64_t length = bodyLength + kPar2HeaderSize;
    core::storeLe64(header.data() + 8, length);
    std::memcpy(header.data() + 16, packetHash.data(), 16);
    std::memcpy(header.data() + 32, setId.data(), 16);
    std::memcpy(header.data() + 48, type.data(), 16);
    return header;
}

void appendPar2Packet(const Md5Digest& setId, std::vector<std::uint8_t>& buffer, const Par2PacketType& type,
                      const std::vector<std::uint8_t>& body) {
    // The search rejects a length that is no multiple of 4, so a packet framed with such a body
    // could not be found again.
    if (body.size() % 4 != 0) throw ToolError("PAR2 packet body must be a multiple of 4 bytes");
    Md5 hash;
    // Set id, type and body in this order are exactly the framed packet's bytes from 32 on, the
    // range the checks below hash.
    hash.update(setId.data(), setId.size());
    hash.update(type.data(), type.size());
    hash.update(body.data(), body.size());
    const auto header = par2PacketHeader(setId, type, body.size(), hash.finish());
    buffer.reserve(buffer.size() + header.size() + body.size());
    buffer.insert(buffer.end(), header.begin(), header.end());
    buffer.insert(buffer.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> framePar2Packet(const Md5Digest& setId, const Par2PacketType& type,
                                          const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> packet;
    appendPar2Packet(setId, packet, type, body);
    return packet;
}

// On success from stands at the start of the candidate, not behind it, so the caller must move it
// on before the next call or get the same one again.
bool findNextPar2Candidate(const std::uint8_t* bytes, std::size_t length, std::size_t& from, Par2PacketView& view,
                           std::uint64_t& damaged) {
    std::size_t p = from;
    // The length is tested first because the subtraction would wrap around on input shorter than a
    // header.
    while (length >= kPar2HeaderSize && p <= length - kPar2HeaderSize) {
        const void* found = std::memchr(bytes + p, 'P', length - p);
        if (found == nullptr) break;
        const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
        // Any later 'P' would lie even closer to the end, so the search is over; such a tail is
        // not counted as damaged.
        if (n > length - kPar2HeaderSize) break;
        if (!isPar2MagicAt(bytes + n)) {
            p = n + 1;
            continue;
        }
        const std::uint64_t packetLength = core::loadLe64(bytes + n + 8);
        // Comparing with length - n avoids the overflow that n + packetLength could cause with a
        // huge length field. After a bad length the search resumes one byte on, as the field
        // cannot say where the next packet starts.
        if (packetLength < kPar2HeaderSize || packetLength % 4 != 0 || packetLength > length - n) {
            ++damaged;
            p = n + 1;
            continue;
        }
        view.length = packetLength;
        view.header = bytes + n;
        view.body = bytes + n + kPar2HeaderSize;
        from = n;
        return true;
    }
    from = length;
    return false;
}

bool isPar2MagicAt(const std::uint8_t* bytes) { return std::memcmp(bytes, kMagic, sizeof kMagic) == 0; }

bool par2PacketHashMatches(const Par2PacketView& view) {
    // Skips the magic, the length and the hash itself. The view must come from a candidate, whose
    // length is at least a full header, or the subtraction could wrap.
    const Md5Digest computed = md5(view.header + 32, static_cast<std::size_t>(view.length) - 32);
    return std::memcmp(computed.data(), view.header + 16, 16) == 0;
}

// Gives the same answers as par2PacketHashMatches for a batch hashed in one md5Many call; matches
// needs room for count entries, each set to 1 or 0.
void par2PacketHashesMatch(const Par2PacketView* views, std::size_t count, char* matches) {
    std::vector<const std::uint8_t*> starts(count);
    std::vector<std::size_t> lengths(count);
    for (std::size_t i = 0; i < count; ++i) {
        starts[i] = views[i].header + 32;
        lengths[i] = static_cast<std::size_t>(views[i].length) - 32;
    }
    std::vector<Md5Digest> digests(count);
    md5Many(starts.data(), lengths.data(), count, digests.data());
    for (std::size_t i = 0; i < count; ++i) {
        matches[i] = std::memcmp(digests[i].data(), views[i].header + 16, 16) == 0 ? 1 : 0;
    }
}

bool findNextPar2Packet(const std::uint8_t* bytes, std::size_t length, std::size_t& from, Par2PacketView& view,
                        std::uint64_t& damaged) {
    while (findNextPar2Candidate(bytes, length, from, view, damaged)) {
        if (par2PacketHashMatches(view)) {
            from += static_cast<std::size_t>(view.length);
            return true;
        }
        ++damaged;
        // Moves one byte rather than the claimed length, so an intact packet inside that span is
        // still found: if a damaged one at 0 claims 400 bytes and a good one starts at 100, the
        // good one is returned.
        ++from;
    }
    return false;
}

std::vector<Par2Packet> scanPar2Packets(const std::uint8_t* bytes, std::size_t length, std::uint64_t* damaged) {
    std::vector<Par2Packet> packets;
    const std::uint64_t bad = forEachPar2Packet(bytes, length, [&](const Par2PacketView& view) {
        Par2Packet packet;
        packet.length = view.length;
        std::memcpy(packet.hash.data(), view.header + 16, 16);
        std::memcpy(packet.setId.data(), view.header + 32, 16);
        std::memcpy(packet.type.data(), view.header + 48, 16);
        // The body is copied, so the packets outlive the scanned buffer.
        packet.body.assign(view.body, view.body + static_cast<std::size_t>(view.length - kPar2HeaderSize));
        packets.push_back(std::move(packet));
    });
    if (damaged != nullptr) *damaged = bad;
    return packets;
}

}  // namespace ovl::integrity::par2
