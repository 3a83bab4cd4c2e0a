/*
 * Checks one raw file record and cuts it into attributes, then reads single fields out of those
 * pieces. applyUpdateSequence has to run first, because it restores the bytes that parseAttributes
 * walks over. The small accessors read fixed header offsets without checks of their own: they rely
 * on parseAttributes, which accepts no attribute shorter than its header and no name that leaves
 * it. A failed check throws ToolError, so a caller does not get half a result.
 */
#include "fs/ntfs/ntfs_file_record.h"

#include <string>

#include "base/tool_error.h"
#include "core/byte_order.h"

namespace ovl::fs::ntfs {

namespace {

constexpr std::uint32_t kEndMarker = 0xFFFFFFFF;
constexpr std::uint32_t kMinUpdateSequenceOffset = 42;
constexpr std::uint32_t kUpdateSequenceLimit = 510;
constexpr std::uint32_t kMinFirstAttribute = 48;
constexpr std::uint32_t kResidentHeader = 24;
constexpr std::uint32_t kNonResidentHeader = 64;

std::uint32_t headerBytes(bool nonResident) { return nonResident ? kNonResidentHeader : kResidentHeader; }

}  // namespace

// Works in place and expects a record straight from the image. A second call on the same bytes
// normally fails, since the tails then hold data instead of the sequence number.
void applyUpdateSequence(std::vector<std::uint8_t>& record, std::uint32_t recordSize) {
    if (record.size() != recordSize || recordSize < kUpdateSequenceStride || record[0] != 'F' || record[1] != 'I' ||
        record[2] != 'L' || record[3] != 'E') {
        throw ToolError("invalid NTFS file record signature");
    }
    const std::uint32_t offset = core::loadLe16(record.data() + 4);
    const std::uint32_t count = core::loadLe16(record.data() + 6);
    // The array holds the number and one saved tail per stride, so a 1024-byte record needs a
    // count of 3. Ending by byte 510 keeps the array ahead of the first protected tail, so
    // restoring tails cannot overwrite it.
    if (offset < kMinUpdateSequenceOffset || offset % 2 != 0 || count != recordSize / kUpdateSequenceStride + 1 ||
        offset + 2 * count > kUpdateSequenceLimit) {
        throw ToolError("invalid NTFS update sequence array");
    }
    const std::uint16_t number = core::loadLe16(record.data() + offset);
    if (number == 0) throw ToolError("invalid NTFS update sequence number");
    for (std::uint32_t k = 1; k < count; ++k) {
        // Stride 1 ends in bytes 510 and 511, stride 2 in bytes 1022 and 1023.
        std::uint8_t* tail = record.data() + k * kUpdateSequenceStride - 2;
        if (core::loadLe16(tail) != number) throw ToolError("torn NTFS file record");
        core::storeLe16(tail, core::loadLe16(record.data() + offset + 2 * k));
    }
}

std::vector<NtfsAttribute> parseAttributes(const std::vector<std::uint8_t>& record, NtfsBudgets& budgets) {
    const std::uint64_t size = record.size();
    const std::uint32_t sequenceEnd = core::loadLe16(record.data() + 4) + 2u * core::loadLe16(record.data() + 6);
    const std::uint32_t first = core::loadLe16(record.data() + 20);
    const std::uint32_t inUse = core::loadLe32(record.data() + 24);
    const std::uint32_t allocated = core::loadLe32(record.data() + 28);
    // Attributes must start behind the update sequence array: with an array at 48 and a count of 3
    // it ends at 54, so the first aligned start is 56. Because inUse is at most the record size,
    // the walk below needs to check against inUse alone.
    if (inUse > size || allocated != size || first < kMinFirstAttribute || first % 8 != 0 || first < sequenceEnd ||
        first > inUse) {
        throw ToolError("invalid NTFS record bounds");
    }
    std::vector<NtfsAttribute> attributes;
    for (std::uint64_t d = first;;) {
        // The end marker is four bytes long, so this much is checked first and the 16 bytes of a
        // common header only once another attribute is known to follow.
        if (d + 4 > inUse) throw ToolError("NTFS attributes lack an end marker");
        const std::uint32_t type = core::loadLe32(record.data() + d);
        if (type == kEndMarker) break;
        if (!budgets.spendAttribute() || d + 16 > inUse) throw ToolError("NTFS attribute limit or truncated header");
        const std::uint8_t nonResident = record[d + 8];
        const std::uint32_t length = core::loadLe32(record.data() + d + 4);
        // The minimum length also guarantees that the walk moves forward; a length of zero would
        // loop on the same attribute.
        if (nonResident > 1 || length < headerBytes(nonResident != 0) || length % 8 != 0 || length > inUse - d) {
            throw ToolError("invalid NTFS attribute length");
        }
        const std::uint32_t nameLength = record[d + 9];
        const std::uint32_t nameOffset = core::loadLe16(record.data() + d + 10);
        // Unnamed attributes skip this check, so their name offset stays unverified.
        if (nameLength != 0 && (nameOffset < headerBytes(nonResident != 0) || nameOffset + 2 * nameLength > length)) {
            throw ToolError("invalid NTFS attribute name");
        }
        attributes.push_back({type, nameLength != 0,
                              std::vector<std::uint8_t>(record.begin() + static_cast<std::ptrdiff_t>(d),
                                                        record.begin() + static_cast<std::ptrdiff_t>(d + length))});
        d += length;
    }
    return attributes;
}

bool isNonResident(const NtfsAttribute& attribute) { return attribute.bytes[8] != 0; }

std::uint16_t attributeFlags(const NtfsAttribute& attribute) { return core::loadLe16(attribute.bytes.data() + 12); }

std::uint32_t attributeNameEnd(const NtfsAttribute& attribute) {
    return core::loadLe16(attribute.bytes.data() + 10) + 2u * attribute.bytes[9];
}

std::u16string attributeName(const NtfsAttribute& attribute) {
    std::u16string name;
    const std::uint8_t* p = attribute.bytes.data() + core::loadLe16(attribute.bytes.data() + 10);
    for (std::uint32_t k = 0; k < attribute.bytes[9]; ++k)
        name.push_back(static_cast<char16_t>(core::loadLe16(p + 2 * k)));
    return name;
}

std::vector<std::uint8_t> residentValue(const NtfsAttribute& attribute) {
    if (isNonResident(attribute)) throw ToolError("NTFS attribute must be resident");
    const std::uint64_t length = attribute.bytes.size();
    const std::uint32_t valueLength = core::loadLe32(attribute.bytes.data() + 16);
    const std::uint32_t valueOffset = core::loadLe16(attribute.bytes.data() + 20);
    // An unnamed attribute's name offset was not checked, so the header size stands in for it as
    // the lowest value offset.
    const std::uint32_t nameEnd = attribute.named ? attributeNameEnd(attribute) : kResidentHeader;
    // Comparing with the space left avoids adding two untested numbers. In a 96-byte attribute
    // with its value at 32, up to 64 bytes are accepted.
    if (valueOffset < nameEnd || valueOffset > length || valueLength > length - valueOffset) {
        throw ToolError("invalid NTFS resident value bounds");
    }
    return {attribute.bytes.begin() + valueOffset, attribute.bytes.begin() + valueOffset + valueLength};
}

}  // namespace ovl::fs::ntfs
