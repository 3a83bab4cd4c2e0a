/*
 * Converts the five packet bodies between structs and bytes, and hashes such bytes into
 * identifiers. Each writer lays its fields out back to back, integers little-endian, and the
 * matching parser reads them at the same fixed offsets, so a layout change has to be made on both
 * sides. The parsers check the body's size before they load a field from it. The functions share
 * no state and can be called in any order.
 */
#include "integrity/par2/par2_packet_bodies.h"

#include <cstring>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::integrity::par2 {
namespace {

void appendId(std::vector<std::uint8_t>& buffer, const Md5Digest& id) {
    buffer.insert(buffer.end(), id.begin(), id.end());
}

// Counts from the start of the buffer, so the buffer must hold the body alone: 61 bytes grow to
// 64, while 64 stay as they are.
void padToFour(std::vector<std::uint8_t>& buffer) {
    while (buffer.size() % 4 != 0) buffer.push_back(0);
}

Md5Digest loadId(const std::uint8_t* p) {
    Md5Digest id{};
    std::memcpy(id.data(), p, id.size());
    return id;
}

}  // namespace

std::vector<std::uint8_t> writeMainPacketBody(const Par2MainPacket& main) {
    std::vector<std::uint8_t> body;
    body.reserve(12 + 16 * (main.recoverableFileIds.size() + main.nonRecoverableFileIds.size()));
    core::appendLe64(body, main.sliceSize);
    // Only the recoverable count is stored. The parser takes every ID after that many as
    // non-recoverable, so the recoverable ones must be written first.
    core::appendLe32(body, static_cast<std::uint32_t>(main.recoverableFileIds.size()));
    for (const auto& id : main.recoverableFileIds) appendId(body, id);
    for (const auto& id : main.nonRecoverableFileIds) appendId(body, id);
    return body;
}

std::vector<std::uint8_t> writeFileDescriptionBody(const Par2FileDescription& description) {
    std::vector<std::uint8_t> body;
    // Three 16-byte digests and the 8-byte length make 56; padding adds at most 3.
    body.reserve(56 + description.name.size() + 3);
    appendId(body, description.fileId);
    appendId(body, description.fileMd5);
    appendId(body, description.first16kMd5);
    core::appendLe64(body, description.length);
    body.insert(body.end(), description.name.begin(), description.name.end());
    // The name's length is not stored; the parser finds its end by dropping trailing zeros.
    padToFour(body);
    return body;
}

std::vector<std::uint8_t> writeSliceChecksumBody(const Par2SliceChecksums& checksums) {
    std::vector<std::uint8_t> body;
    body.reserve(16 + 20 * checksums.entries.size());
    appendId(body, checksums.fileId);
    for (const auto& entry : checksums.entries) {
        appendId(body, entry.md5);
        core::appendLe32(body, entry.crc32);
    }
    return body;
}

std::vector<std::uint8_t> writeRecoverySliceBody(const Par2RecoverySlice& slice) {
    std::vector<std::uint8_t> body;
    body.reserve(4 + slice.data.size());
    core::appendLe32(body, slice.exponent);
    body.insert(body.end(), slice.data.begin(), slice.data.end());
    return body;
}

std::vector<std::uint8_t> writeCreatorBody(std::string_view text) {
    std::vector<std::uint8_t> body(text.begin(), text.end());
    padToFour(body);
    return body;
}

// The name goes in without the body's padding, so the ID can be recomputed from a parsed
// description.
Md5Digest par2FileId(const Md5Digest& first16kMd5, std::uint64_t length, std::string_view name) {
    std::vector<std::uint8_t> input;
    input.reserve(24 + name.size());
    appendId(input, first16kMd5);
    core::appendLe64(input, length);
    input.insert(input.end(), name.begin(), name.end());
    return md5(input.data(), input.size());
}

// IDs are hashed in the order given, without sorting, so the same files listed in another order
// yield a different set ID.
Md5Digest par2SetId(const Par2MainPacket& main) {
    const auto body = writeMainPacketBody(main);
    return md5(body.data(), body.size());
}

Par2MainPacket parseMainPacket(const Par2Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 12) throw ToolError("PAR2 main packet is too short");
    Par2MainPacket main;
    main.sliceSize = core::loadLe64(body.data());
    // Zero must be refused because repair divides by the slice size. Exactly 1 GiB still passes.
    if (main.sliceSize == 0 || main.sliceSize % 4 != 0 || main.sliceSize > kPar2MaxSliceSize) {
        throw ToolError("PAR2 main packet declares an invalid slice size");
    }
    // The fixed part is 12 bytes, so a 44-byte body holds (44 - 12) / 16 = 2 IDs, and a 12-byte
    // body holds none and is accepted.
    if ((body.size() - 12) % 16 != 0) throw ToolError("PAR2 main packet file-ID array is misaligned");
    const std::size_t ids = (body.size() - 12) / 16;
    const std::uint32_t recoverable = core::loadLe32(body.data() + 8);
    // Must come before the reserves: with a larger count, `ids - recoverable` would wrap around to
    // a huge size.
    if (recoverable > ids) throw ToolError("PAR2 main packet claims more recovery files than it carries IDs for");
    main.recoverableFileIds.reserve(recoverable);
    main.nonRecoverableFileIds.reserve(ids - recoverable);
    for (std::size_t i = 0; i < ids; ++i) {
        const Md5Digest id = loadId(body.data() + 12 + 16 * i);
        (i < recoverable ? main.recoverableFileIds : main.nonRecoverableFileIds).push_back(id);
    }
    return main;
}

Par2FileDescription parseFileDescriptionPacket(const Par2Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 56) throw ToolError("PAR2 file description packet is too short");
    // Stopping at 56 keeps zero bytes of the length field from being stripped. A 64-byte body
    // ending in two zeros gives a 6-byte name.
    std::size_t end = body.size();
    while (end > 56 && body[end - 1] == 0) --end;
    if (end == 56) throw ToolError("PAR2 file description packet has an empty name");
    Par2FileDescription description;
    description.fileId = loadId(body.data());
    description.fileMd5 = loadId(body.data() + 16);
    description.first16kMd5 = loadId(body.data() + 32);
    description.length = core::loadLe64(body.data() + 48);
    description.name.assign(reinterpret_cast<const char*>(body.data() + 56), end - 56);
    return description;
}

Par2SliceChecksums parseSliceChecksumPacket(const Par2Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 16) throw ToolError("PAR2 slice checksum packet is too short");
    if ((body.size() - 16) % 20 != 0) throw ToolError("PAR2 slice checksum packet array is misaligned");
    Par2SliceChecksums checksums;
    checksums.fileId = loadId(body.data());
    // The entry count comes from the size alone: 56 bytes give (56 - 16) / 20 = 2 entries.
    const std::size_t count = (body.size() - 16) / 20;
    checksums.entries.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = body.data() + 16 + 20 * i;
        checksums.entries[i].md5 = loadId(entry);
        checksums.entries[i].crc32 = core::loadLe32(entry + 16);
    }
    return checksums;
}

Par2RecoverySlice parseRecoverySlicePacket(const Par2Packet& packet) {
    const auto& body = packet.body;
    if (body.size() < 4) throw ToolError("PAR2 recovery slice packet is too short");
    // The data's length is not compared with the slice size here; repair picks only slices of full
    // length.
    if (body.size() == 4) throw ToolError("PAR2 recovery slice packet carries no data");
    Par2RecoverySlice slice;
    slice.exponent = core::loadLe32(body.data());
    slice.data.assign(body.begin() + 4, body.end());
    return slice;
}

std::string par2CreatorText(const Par2Packet& packet) {
    const std::vector<std::uint8_t>& body = packet.body;
    // Unlike a file name, the text may be empty: a body of zeros gives an empty string.
    std::size_t end = body.size();
    while (end > 0 && body[end - 1] == 0) --end;
    // Through iterators: an empty body has no data pointer to build from.
    return std::string(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace ovl::integrity::par2
