/*
 * Turns the first 512 bytes of a volume into a checked geometry record, or refuses with a
 * ToolError at the first rule broken. The probe is a light test that answers false instead of
 * throwing, so a volume can pass it and still be refused by the parser. The parser copies the
 * big-endian fields first, then checks sizes, groups, the log's place and finally the checksum and
 * features. That order matters: later steps divide, shift and subtract with values that earlier
 * steps have bounded. No state is kept between calls.
 */
#include "fs/xfs/xfs_superblock.h"

#include <algorithm>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/xfs/xfs_checksum.h"

namespace ovl::fs::xfs {
namespace {

constexpr std::uint32_t kMagic = 0x58465342;  // "XFSB"
constexpr std::uint16_t kVersionMask = 0x000F;
constexpr std::uint16_t kVersionDir2 = 0x2000;
constexpr std::uint16_t kVersionAsciiCi = 0x4000;
constexpr std::uint16_t kVersionMoreBits = 0x8000;
constexpr std::uint32_t kFeatures2FileType = 0x200;
constexpr std::uint32_t kIncompatFileType = 0x1;
constexpr std::uint32_t kIncompatSparseInodes = 0x2;
constexpr std::uint32_t kIncompatMetaUuid = 0x4;
constexpr std::uint32_t kIncompatBigTime = 0x8;
constexpr std::uint32_t kIncompatNeedsRepair = 0x10;
constexpr std::uint32_t kIncompatExtentCounters64 = 0x20;
// The needs-repair bit is left out on purpose; the parser tests it before this mask so that it
// gets a message of its own.
constexpr std::uint32_t kIncompatAccepted =
    kIncompatFileType | kIncompatSparseInodes | kIncompatMetaUuid | kIncompatBigTime | kIncompatExtentCounters64;
constexpr std::uint32_t kMaxGroups = 65536;
constexpr std::uint32_t kMinGroupBlocks = 64;

// The bound on `log` comes first because shifting a 64-bit value by 64 or more is undefined, and
// the logs come straight from disk bytes.
bool powerOfTwo(std::uint64_t value, std::uint32_t log) { return log <= 63 && value == (std::uint64_t{1} << log); }

// Names just one feature: with several refused bits set, the first match in this order wins.
std::string unsupportedFeatureName(std::uint32_t refused) {
    if ((refused & 0x40) != 0) return "EXCHRANGE";
    if ((refused & 0x80) != 0) return "PARENT";
    if ((refused & 0x100) != 0) return "METADIR";
    return "an unknown feature bit";
}

}  // namespace

bool looksLikeXfs(const std::vector<std::uint8_t>& first, std::uint64_t volumeLength) {
    if (first.size() < kSuperblockBytes || core::loadBe32(first.data()) != kMagic) return false;
    const std::uint32_t blockSize = core::loadBe32(first.data() + 4);
    const std::uint32_t version = core::loadBe16(first.data() + 100) & kVersionMask;
    // Also rules out zero, which keeps the division below defined.
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0) return false;
    if (version != 4 && version != 5) return false;
    // Dividing the volume length avoids the overflow that multiplying an unchecked block count by
    // the block size could cause.
    return volumeLength / blockSize >= core::loadBe64(first.data() + 8);
}

XfsSuperblock parseXfsSuperblock(const std::vector<std::uint8_t>& first, std::uint64_t volumeLength,
                                 const std::function<std::vector<std::uint8_t>(std::uint64_t length)>& readStart) {
    const std::uint8_t* b = first.data();
    if (first.size() < kSuperblockBytes || core::loadBe32(b) != kMagic) throw ToolError("this volume is not XFS");
    const std::uint16_t versionWord = core::loadBe16(b + 100);
    const std::uint32_t version = versionWord & kVersionMask;
    if (version != 4 && version != 5) {
        throw ToolError("unsupported XFS superblock version " + std::to_string(version));
    }
    XfsSuperblock sb;
    sb.version5 = version == 5;
    sb.blockSize = core::loadBe32(b + 4);
    sb.dataBlocks = core::loadBe64(b + 8);
    sb.logStart = core::loadBe64(b + 48);
    sb.rootInode = core::loadBe64(b + 56);
    sb.blocksPerGroup = core::loadBe32(b + 84);
    sb.groupCount = core::loadBe32(b + 88);
    sb.logBlocks = core::loadBe32(b + 96);
    sb.sectorSize = core::loadBe16(b + 102);
    sb.inodeSize = core::loadBe16(b + 104);
    sb.inodesPerBlock = core::loadBe16(b + 106);
    const std::uint32_t blockLog = b[120];
    const std::uint32_t sectorLog = b[121];
    const std::uint32_t inodeLog = b[122];
    sb.inodesPerBlockLog = b[123];
    sb.groupBlockLog = b[124];
    sb.dirBlockLog = b[192];

    const std::uint32_t minInode = sb.version5 ? 512 : 256;
    // The tests short-circuit in order: the inode size has passed its minimum before it divides
    // the block size. Each size must agree with its stored log, as 4096-byte blocks with 512-byte
    // inodes need 8 inodes per block and logs 12, 9 and 3.
    const bool geometryOk =
        sb.blockSize >= 512 && sb.blockSize <= 65536 && powerOfTwo(sb.blockSize, blockLog) && sb.sectorSize >= 512 &&
        sb.sectorSize <= sb.blockSize && powerOfTwo(sb.sectorSize, sectorLog) && sb.inodeSize >= minInode &&
        sb.inodeSize <= 2048 && sb.inodeSize <= sb.blockSize && powerOfTwo(sb.inodeSize, inodeLog) &&
        sb.inodesPerBlock == sb.blockSize / sb.inodeSize && powerOfTwo(sb.inodesPerBlock, sb.inodesPerBlockLog);
    if (!geometryOk) throw ToolError("invalid XFS block, sector or inode geometry");

    const std::uint64_t perGroup = sb.blocksPerGroup;
    // The group log must be the smallest that covers a group: 1000 blocks need 10, since 1024 >=
    // 1000 > 512. The data blocks must reach into the last group by at least kMinGroupBlocks and
    // not past it, so 4 such groups hold 3064 to 4000 blocks. groupLength relies on this to
    // neither underflow nor exceed a full group.
    const bool groupsOk = sb.groupCount >= 1 && sb.groupCount <= kMaxGroups && sb.blocksPerGroup >= kMinGroupBlocks &&
                          sb.groupBlockLog <= 32 && (std::uint64_t{1} << sb.groupBlockLog) >= perGroup &&
                          (sb.groupBlockLog == 0 || (std::uint64_t{1} << (sb.groupBlockLog - 1)) < perGroup) &&
                          perGroup * sb.groupCount >= sb.dataBlocks &&
                          sb.dataBlocks >= perGroup * (sb.groupCount - 1) + kMinGroupBlocks &&
                          volumeLength / sb.blockSize >= sb.dataBlocks;
    if (!groupsOk) throw ToolError("invalid XFS allocation group geometry");
    // An inode number within a group is the group block followed by the index in the block, so the
    // two logs add up to its width.
    if (sb.inodesPerBlockLog + sb.groupBlockLog > 32) {
        throw ToolError("XFS inode numbers do not fit 32 bits within an allocation group");
    }
    if (b[126] != 0) throw ToolError("XFS mkfs did not finish (sb_inprogress is set)");
    // Tested on the logs before the shift below, so that the shift can't overflow: 4096-byte
    // blocks (log 12) allow a directory log of at most 4.
    if (blockLog + sb.dirBlockLog > 16) throw ToolError("XFS directory block size exceeds 64 KiB");
    sb.dirBlockSize = sb.blockSize << sb.dirBlockLog;
    // The fourth header sector starts at three sector sizes; its block index plus one is the
    // count. Sectors of 512 bytes in 4096-byte blocks give 0 + 1 = 1, and 4096-byte sectors give 3
    // + 1 = 4.
    sb.headerBlocks = sb.sectorSize * 3 / sb.blockSize + 1;
    sb.asciiCi = (versionWord & kVersionAsciiCi) != 0;

    // A zero start means there is no log inside the data blocks, so nothing is checked.
    if (sb.logStart != 0) {
        const std::uint32_t group = sb.groupOf(sb.logStart);
        if (group >= sb.groupCount) throw ToolError("XFS block address names a missing allocation group");
        const std::uint32_t start = sb.groupBlockOf(sb.logStart);
        const std::uint32_t length = sb.groupLength(group);
        // Besides keeping the log off the group headers, this guarantees start < length, so the
        // subtraction in the next test can't wrap.
        if (start < sb.headerBlocks || start >= length) {
            throw ToolError("XFS block address is outside its allocation group");
        }
        if (sb.logBlocks == 0 || sb.logBlocks > length - start) {
            throw ToolError("XFS internal log is outside its allocation group");
        }
    }

    std::copy(b + 32, b + 48, sb.uuid.begin());
    if (sb.version5) {
        // The 512 bytes at hand are enough only when the sector is that small; a larger sector is
        // read again in full. The sector size was bounded above, so the read is at most one block.
        const std::vector<std::uint8_t> sector = sb.sectorSize == first.size() ? first : readStart(sb.sectorSize);
        // The checksum comes before the feature bits, so that a damaged sector is reported as
        // damage and not as an unsupported feature.
        if (!xfsCrcOk(sector.data(), sector.size(), kSuperblockCrcOffset)) {
            throw ToolError("XFS superblock checksum mismatch");
        }
        const std::uint32_t incompatible = core::loadBe32(b + 216);
        if ((incompatible & kIncompatNeedsRepair) != 0) {
            throw ToolError("XFS needs repair; this reader does not replay the log");
        }
        if ((incompatible & ~kIncompatAccepted) != 0) {
            throw ToolError("XFS uses an unsupported incompatible feature: " +
                            unsupportedFeatureName(incompatible & ~kIncompatAccepted));
        }
        sb.hasFileType = (incompatible & kIncompatFileType) != 0;
        sb.sparseInodes = (incompatible & kIncompatSparseInodes) != 0;
        sb.bigTime = (incompatible & kIncompatBigTime) != 0;
        sb.extentCounters64 = (incompatible & kIncompatExtentCounters64) != 0;
        // With this feature, metadata blocks carry the identifier stored at byte 248, so it
        // replaces the one copied above.
        if ((incompatible & kIncompatMetaUuid) != 0) std::copy(b + 248, b + 264, sb.uuid.begin());
    } else {
        if ((versionWord & kVersionDir2) == 0) throw ToolError("XFS version-1 directories are not supported");
        // The second feature word is stored twice, and a bit set in either copy counts. It has
        // meaning only when the more-bits flag is set in the version word.
        const std::uint32_t features2 = core::loadBe32(b + 200) | core::loadBe32(b + 204);
        sb.hasFileType = (versionWord & kVersionMoreBits) != 0 && (features2 & kFeatures2FileType) != 0;
    }
    return sb;
}

}  // namespace ovl::fs::xfs
