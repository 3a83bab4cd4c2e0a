// Any bytes as a PAR2 file: the scanner never fails and returns only intact packets, and every
// parser returns a record or throws ToolError; a recovery slice record writes back to its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/tool_error.h"
#include "integrity/par2/par2_packet.h"
#include "integrity/par2/par2_packet_bodies.h"

// Scans the input into packets, then checks each one on its own: framing its set id, type and body
// again must give the same length and hash, and the parser for its type may then take the body or
// throw ToolError. Main, slice checksum and recovery slice bodies are also written back and must
// match byte for byte, while file description and creator packets are only read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t damaged = 0;
    const auto packets = ovl::integrity::par2::scanPar2Packets(data, size, &damaged);
    for (const auto& packet : packets) {
        if (packet.length != packet.body.size() + ovl::integrity::par2::kPar2HeaderSize || packet.length % 4 != 0)
            std::abort();
        // An intact packet frames back to the bytes it was found as.
        const auto framed = ovl::integrity::par2::framePar2Packet(packet.setId, packet.type, packet.body);
        // The hash sits 16 bytes into a packet, after the 8-byte magic and the 8-byte length.
        // Sizes are compared first, so a frame of another length aborts before its hash is read.
        if (framed.size() != packet.length ||
            !std::equal(packet.hash.begin(), packet.hash.end(), framed.begin() + 16)) {
            std::abort();
        }
        // An intact hash says nothing about whether the body makes sense, so a parser may still
        // refuse it; the loop then goes on to the next packet.
        try {
            if (ovl::integrity::par2::isPar2PacketOfType(packet, ovl::integrity::par2::par2MainType())) {
                const auto main = ovl::integrity::par2::parseMainPacket(packet);
                if (ovl::integrity::par2::writeMainPacketBody(main) != packet.body) std::abort();
            } else if (ovl::integrity::par2::isPar2PacketOfType(packet,
                                                                ovl::integrity::par2::par2FileDescriptionType())) {
                ovl::integrity::par2::parseFileDescriptionPacket(packet);
            } else if (ovl::integrity::par2::isPar2PacketOfType(packet,
                                                                ovl::integrity::par2::par2SliceChecksumType())) {
                const auto checksums = ovl::integrity::par2::parseSliceChecksumPacket(packet);
                if (ovl::integrity::par2::writeSliceChecksumBody(checksums) != packet.body) std::abort();
            } else if (ovl::integrity::par2::isPar2PacketOfType(packet,
                                                                ovl::integrity::par2::par2RecoverySliceType())) {
                const auto slice = ovl::integrity::par2::parseRecoverySlicePacket(packet);
                if (ovl::integrity::par2::writeRecoverySliceBody(slice) != packet.body) std::abort();
            } else if (ovl::integrity::par2::isPar2PacketOfType(packet, ovl::integrity::par2::par2CreatorType())) {
                ovl::integrity::par2::par2CreatorText(packet);
            }
        } catch (const ovl::ToolError&) {
        }
    }
    return 0;
}
