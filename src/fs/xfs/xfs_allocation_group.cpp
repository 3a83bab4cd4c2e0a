/*
 * Builds the record of one allocation group from its two header sectors. Each sector is checked
 * against the superblock before its btree root and level count are taken from it, and both roots
 * are range-checked at the end. The free-space and inode records are not read here, so their
 * loaded flags stay false.
 */
#include "fs/xfs/xfs_allocation_group.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/xfs/xfs_checksum.h"

namespace ovl::fs::xfs {
namespace {

constexpr std::uint32_t kAgfMagic = 0x58414746;  // "XAGF"
constexpr std::uint32_t kAgiMagic = 0x58414749;  // "XAGI"
constexpr std::uint32_t kMaxBtreeLevels = 8;

// Magic, version 1, sequence and length; version 5 adds the checksum and UUID.
void checkHeader(const std::vector<std::uint8_t>& sector, std::uint32_t magic, std::uint32_t group,
                 std::uint32_t length, const XfsSuperblock& sb, std::size_t uuidOffset, std::size_t crcOffset,
                 const char* disagrees, const char* checksum) {
    const std::uint8_t* b = sector.data();
    if (core::loadBe32(b) != magic || core::loadBe32(b + 4) != 1 || core::loadBe32(b + 8) != group ||
        core::loadBe32(b + 12) != length) {
        throw ToolError(disagrees);
    }
    // The checksum test comes first because it also fails on a sector too short for its checksum
    // field; in both headers that field lies behind the UUID, so the comparison then stays inside
    // the sector.
    if (sb.version5 &&
        (!xfsCrcOk(b, sector.size(), crcOffset) || !std::equal(sb.uuid.begin(), sb.uuid.end(), b + uuidOffset))) {
        throw ToolError(checksum);
    }
}

}  // namespace

Ag parseAgHeaders(const std::vector<std::uint8_t>& agf, const std::vector<std::uint8_t>& agi, std::uint32_t group,
                  const XfsSuperblock& sb) {
    Ag ag;
    // The length comes from the superblock, and both headers must repeat it.
    ag.length = sb.groupLength(group);
    checkHeader(agf, kAgfMagic, group, ag.length, sb, 64, kAgfCrcOffset, "XFS AGF header disagrees with the superblock",
                "XFS AGF checksum or UUID mismatch");
    ag.freeRoot = core::loadBe32(agf.data() + 16);
    ag.freeLevels = core::loadBe32(agf.data() + 28);
    checkHeader(agi, kAgiMagic, group, ag.length, sb, 296, kAgiCrcOffset,
                "XFS AGI header disagrees with the superblock", "XFS AGI checksum or UUID mismatch");
    ag.inodeRoot = core::loadBe32(agi.data() + 20);
    ag.inodeLevels = core::loadBe32(agi.data() + 24);
    // A root must lie behind the group's header blocks and before its end, and the level cap
    // bounds the depth of a later walk.
    const auto rootOk = [&](std::uint32_t root, std::uint32_t levels) {
        return levels >= 1 && levels <= kMaxBtreeLevels && root >= sb.headerBlocks && root < ag.length;
    };
    if (!rootOk(ag.freeRoot, ag.freeLevels) || !rootOk(ag.inodeRoot, ag.inodeLevels)) {
        throw ToolError("XFS allocation group btree roots are out of range");
    }
    return ag;
}

}  // namespace ovl::fs::xfs
