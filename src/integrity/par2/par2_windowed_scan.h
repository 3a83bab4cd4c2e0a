// The packet scan of one set file read through a window of bounded size instead of whole: the
// same intact packets and the same damaged count as scanPar2Packets over the whole file.
#pragma once

#include <cstdint>
#include <functional>

#include "integrity/par2/par2_packet.h"

namespace ovl::integrity::par2 {

class Par2Workers;

// Where the scanned bytes come from: their size and positioned reads (which throw on failure).
struct Par2ScanInput {
    std::uint64_t size = 0;
    std::function<void(std::uint64_t offset, std::uint8_t* into, std::uint64_t length)> read;
};

// One intact packet. `header` and `body` point into the window and stay valid only during the
// visit; `body` is null when the packet is longer than the window (read it from the input).
struct Par2ScannedPacket {
    std::uint64_t offset = 0;  // of its header in the input
    std::uint64_t length = 0;
    const std::uint8_t* header = nullptr;  // 64 bytes
    const std::uint8_t* body = nullptr;    // length - 64 bytes, or null
};

// Calls `visit` for every intact packet in input order and returns the damaged count. The
// window holds `windowBytes` (at least 64) of the input at a time; a packet longer than that is
// hashed piece by piece. With workers, the packet hashes of a window are taken on them.
std::uint64_t scanPar2PacketsWindowed(const Par2ScanInput& input, std::uint64_t windowBytes, Par2Workers* workers,
                                      const std::function<void(const Par2ScannedPacket&)>& visit);

// A visited packet whole, as the body parsers take it: its body copied out of the window, or read
// from the input when it was longer than the window. A packet of its header alone has an empty
// body. The caller bounds the body's length first.
Par2Packet scannedPar2Packet(const Par2ScanInput& input, const Par2ScannedPacket& scanned);

}  // namespace ovl::integrity::par2
