#include "fs/iso9660/iso9660_system_use.h"

#include <set>
#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"

namespace ovl::fs::iso9660 {
namespace {

constexpr std::size_t kCancelEveryEntries = 1024;
constexpr std::size_t kTimeStampShort = 7;
constexpr std::size_t kTimeStampLong = 17;
constexpr std::uint8_t kTimeLongForm = 0x80;
constexpr int kModifyStampBit = 1;
constexpr std::uint8_t kNameCurrentOrParent = 0x06;
constexpr std::uint8_t kModeTypeRegular = 0x8;
constexpr std::uint8_t kModeTypeDirectory = 0x4;

bool is(const std::uint8_t* e, const char* signature) { return e[0] == signature[0] && e[1] == signature[1]; }

struct Continuation {
    bool present = false;
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

void parseTimeStamps(const std::uint8_t* e, std::size_t length, RockRidgeInfo& info) {
    if (length <= 4) throw ToolError("invalid Rock Ridge TF entry");
    const std::uint8_t flags = e[4];
    const std::size_t stamp = (flags & kTimeLongForm) != 0 ? kTimeStampLong : kTimeStampShort;
    std::size_t at = 5;
    for (int bit = 0; bit < 7; ++bit) {
        if ((flags & (1 << bit)) == 0) continue;
        if (stamp > length - at) throw ToolError("truncated Rock Ridge TF entry");
        if (bit == kModifyStampBit) {
            info.hasModified = true;
            info.modified = stamp == kTimeStampLong ? isoLongTime(e + at) : isoShortTime(e + at);
        }
        at += stamp;
    }
}

// One entry of version 1, the version the Rock Ridge entries are defined for.
void parseRockRidgeEntry(const std::uint8_t* e, std::size_t length, RockRidgeInfo& info) {
    if (is(e, "RR")) {
        info.rockRidge = true;
    } else if (is(e, "NM")) {
        if (length > 5 && (e[4] & kNameCurrentOrParent) == 0) {
            info.name.append(reinterpret_cast<const char*>(e + 5), length - 5);
            if (info.name.size() > kMaxRockRidgeNameBytes) throw ToolError("Rock Ridge name exceeds 255 bytes");
            info.hasName = true;
            info.rockRidge = true;
        }
    } else if (is(e, "PX")) {
        if (length < 4 + 32) throw ToolError("invalid Rock Ridge PX entry");
        const std::uint8_t type = e[5] >> 4;
        if (type != kModeTypeRegular && type != kModeTypeDirectory) info.special = true;
    } else if (is(e, "SL")) {
        info.special = true;
    } else if (is(e, "SF")) {
        info.sparse = true;
    } else if (is(e, "CL")) {
        if (length != 12) throw ToolError("invalid Rock Ridge CL entry");
        info.childLink = true;
        info.childLinkLocation = core::loadLe32(e + 4);
    } else if (is(e, "RE")) {
        info.relocated = true;
    } else if (is(e, "TF")) {
        parseTimeStamps(e, length, info);
    }
}

}  // namespace

void parseSystemUse(const std::uint8_t* area, std::size_t length, RockRidgeInfo& info, std::uint64_t& budget,
                    std::uint64_t readableLength, const IsoAreaReader& read) {
    std::vector<std::uint8_t> held;
    std::set<std::pair<std::uint32_t, std::uint32_t>> areasRead;
    std::uint64_t continuationBytes = 0;
    std::size_t entries = 0;
    for (;;) {
        Continuation next;
        bool stop = false;
        for (std::size_t at = 0; length - at > 3;) {
            if (++entries % kCancelEveryEntries == 0) core::throwIfCancelled("reading ISO 9660 system use entries");
            const std::uint8_t* e = area + at;
            const std::size_t entryLength = e[2];
            if (e[0] == 0 && e[1] == 0 && entryLength == 0) break;
            if (entryLength < 4 || entryLength > length - at)
                throw ToolError("invalid ISO 9660 system use entry length");
            if (is(e, "ST")) {
                stop = true;
                break;
            }
            if (is(e, "SP")) {
                if (entryLength == 7 && e[4] == 0xBE && e[5] == 0xEF) {
                    info.sp = true;
                    info.spSkip = e[6];
                }
            } else if (is(e, "CE")) {
                if (entryLength != 28) throw ToolError("invalid ISO 9660 CE entry");
                if (next.present) throw ToolError("duplicate ISO 9660 CE entry in one area");
                next = {true, core::loadLe32(e + 4), core::loadLe32(e + 12), core::loadLe32(e + 20)};
            } else if (is(e, "ER")) {
                if (entryLength < 8) throw ToolError("invalid ISO 9660 ER entry");
                info.er = true;
            } else if (e[3] == 1) {
                parseRockRidgeEntry(e, entryLength, info);
            }
            at += entryLength;
        }
        if (!next.present || stop) return;
        continuationBytes += next.length;
        if (areasRead.size() >= kMaxContinuationAreas || continuationBytes > kMaxContinuationBytesPerRecord ||
            !areasRead.emplace(next.block, next.offset).second) {
            throw ToolError("ISO 9660 continuation area limit exceeded or cyclic");
        }
        if (next.length > budget) throw ToolError("ISO 9660 directory continuation areas exceed the 64 MiB limit");
        const std::uint64_t start = std::uint64_t{next.block} * kSectorBytes + next.offset;
        if (next.offset >= kSectorBytes || next.length == 0 || start + next.length > readableLength) {
            throw ToolError("ISO 9660 continuation area lies outside the volume");
        }
        held = read(start, next.length);
        budget -= next.length;
        info.continuationAreas.push_back({next.block, next.offset + next.length});
        area = held.data();
        length = held.size();
    }
}

}  // namespace ovl::fs::iso9660
