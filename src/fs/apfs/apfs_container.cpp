// The APFS container: its superblock at block 0, the choice of the newest complete checkpoint,
// the container object map and the volume superblocks.
#include <algorithm>
#include <cstring>
#include <map>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/apfs/apfs_checksum.h"
#include "fs/apfs/apfs_reader.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::apfs {
namespace {

// The lower bound is also the size of the first read of block 0, made before the real block size
// is known.
constexpr std::uint64_t kMinimumBlockSize = 4096;
constexpr std::uint64_t kMaximumBlockSize = 65536;
// In a descriptor or data block count this bit marks an area kept in a tree rather than one
// contiguous run, which the slot scan cannot walk.
constexpr std::uint32_t kTreeBit = 0x80000000;
constexpr std::uint32_t kMaxVolumes = 100;
constexpr std::uint8_t kFusionBit = 0x01;          // byte 65
constexpr std::uint64_t kVolumeUnencrypted = 0x1;  // volume flags
constexpr std::uint64_t kIncompatCaseInsensitive = 0x1;
constexpr std::uint64_t kIncompatNormalizationInsensitive = 0x8;
constexpr std::uint64_t kIncompatIncompleteRestore = 0x10;
constexpr std::uint64_t kIncompatSealed = 0x20;
constexpr std::uint64_t kIncompatSecondaryRoot = 0x100;
// Incompatible features are bit flags, so a value of 512 or more has some bit from bit 9 upward
// set. For example 0x201 is refused, while 0x9 is accepted with both name flags set.
constexpr std::uint64_t kIncompatKnownLimit = 512;
constexpr std::uint32_t kObjectMapTransitionFlags = 0x2 | 0x4 | 0x8;
constexpr std::size_t kVolumeNameOffset = 704;
constexpr std::size_t kVolumeNameBytes = 256;
constexpr std::uint32_t kScanCancelEvery = 64;

// Compares bytes 32 to 35, so the block must hold at least 36 bytes; the callers pass at least
// 4096.
bool isContainerMagic(const std::vector<std::uint8_t>& b) { return std::memcmp(b.data() + 32, "NXSB", 4) == 0; }

// A power of two has one bit set, so size & (size - 1) is zero: 8192 & 8191 gives 0, while 12288 &
// 12287 gives 8192 and is refused. Zero would pass that test alone, so the lower bound is needed
// as well.
bool blockSizeSupported(std::uint64_t size, std::uint64_t length) {
    return size >= kMinimumBlockSize && size <= kMaximumBlockSize && (size & (size - 1)) == 0 && size <= length;
}

std::uint32_t maxVolumes(const std::vector<std::uint8_t>& b) { return core::loadLe32(b.data() + 180); }

// A superblock that may head the newest checkpoint. The slot is its index in the descriptor ring;
// an index equal to the ring's length stands for the copy from block 0, which has no place in the
// ring.
struct Candidate {
    std::uint64_t xid = 0;
    std::uint32_t slot = 0;
    std::vector<std::uint8_t> bytes;
};

// What a descriptor slot proved to be after its checksum and header tests. A slot that fails them
// stays none and breaks any checkpoint that needs it.
enum class SlotKind : std::uint8_t { none, superblock, map };

}  // namespace

// A failed test gives an empty string, not an exception. The magic and block size are tested on
// the first 4096 bytes; the checksum covers a whole block, so a larger block is read again before
// it is verified.
std::string probeApfs(const fs::VolumeSource& volume) {
    if (volume.length() < kMinimumBlockSize) return {};
    std::vector<std::uint8_t> block = volume.read(0, kMinimumBlockSize);
    if (!isContainerMagic(block)) return {};
    const std::uint64_t size = core::loadLe32(block.data() + 36);
    if (!blockSizeSupported(size, volume.length())) return {};
    if (size > kMinimumBlockSize) block = volume.read(0, size);
    if (!verifyFletcher64(block.data(), block.size()) || core::loadLe16(block.data() + 24) != kTypeContainer) return {};
    const std::uint64_t count = core::loadLe64(block.data() + 40);
    // Compared by division because a count read from disk times the block size could wrap around
    // 64 bits. A volume of 40960 bytes with 4096-byte blocks holds 10, so a count of 11 is
    // refused.
    if (count == 0 || volume.length() / size < count) return {};
    return "APFS";
}

std::unique_ptr<fs::FilesystemReader> createApfsReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<ApfsReader>(image, std::move(volume));
}

fs::FilesystemDriver apfsDriver() { return {{"APFS"}, kOutsideVolume, probeApfs, createApfsReader, false}; }

// Works in a fixed order: block 0 gives the block size and a first block count, scanCheckpoints
// picks the superblock to use, and only then are the object map and the volumes read from
// superblock_. Errors up to the object map end construction, while a ToolError from opening one
// volume is kept with that volume.
ApfsReader::ApfsReader(image::ImageSource& image, volumes::ImageVolume volume)
    : volume_(image, volume, kOutsideVolume) {
    if (volume_.length() < kMinimumBlockSize) throw ToolError("APFS volume is too small for a container superblock");
    std::vector<std::uint8_t> zero = volume_.read(0, kMinimumBlockSize);
    if (!isContainerMagic(zero)) throw ToolError("APFS container magic is missing");
    const std::uint64_t size = core::loadLe32(zero.data() + 36);
    if (!blockSizeSupported(size, volume_.length())) throw ToolError("APFS block size is not supported");
    blockSize_ = static_cast<std::uint32_t>(size);
    if (size > kMinimumBlockSize) zero = volume_.read(0, size);
    if (!verifyFletcher64(zero.data(), zero.size())) throw ToolError("APFS container superblock checksum mismatch");
    if (core::loadLe16(zero.data() + 24) != kTypeContainer || core::loadLe64(zero.data() + 8) != 1) {
        throw ToolError("APFS block 0 is not a container superblock");
    }
    if (maxVolumes(zero) < 1 || maxVolumes(zero) > kMaxVolumes) {
        throw ToolError("APFS container superblock has an invalid volume array");
    }
    if ((zero[65] & kFusionBit) != 0) {
        throw ToolError("APFS Fusion containers span two devices and are not supported");
    }
    const std::uint64_t count = core::loadLe64(zero.data() + 40);
    if (count == 0 || volume_.length() / size < count) throw ToolError("APFS block count exceeds the volume");
    // Set before scanCheckpoints, which bounds the checkpoint areas by it; adoptSuperblock then
    // replaces it with the count of the chosen superblock.
    blockCount_ = count;
    scanCheckpoints(zero);

    const std::uint64_t mapAddress = core::loadLe64(superblock_.data() + 160);
    // The object map is a physical object, whose id equals its block address, so the address is
    // also passed as the expected id. The tree root below is read in the same way.
    const Block map = readObject(mapAddress, kTypeObjectMap, mapAddress);
    objectMapTree_ = core::loadLe64(map->data() + 48);
    checkBTreeNode(readObject(objectMapTree_, kTypeBTreeRoot, objectMapTree_), kSubtypeObjectMap, true, 16, 16);

    for (std::uint32_t i = 0; i < kVolumeSlots; ++i) {
        const std::uint64_t id = core::loadLe64(superblock_.data() + 184 + 8 * std::size_t{i});
        // An id of zero is an empty slot. A volume keeps its slot number as index, which need not
        // be its position in volumes_: with slots 0 and 2 in use, the second volume has index 2.
        if (id == 0) continue;
        Volume v;
        v.objectId = id;
        v.index = i;
        // This name remains if openVolume throws before it has read the stored one, so the volume
        // can still be listed.
        v.name = "volume " + std::to_string(i);
        try {
            openVolume(v);
        } catch (const ToolError& e) {
            v.openError = e.what();
        }
        volumes_.push_back(std::move(v));
    }
    nameVolumesUniquely();
}

// Volume names become top-level folder paths, so they must differ. Each volume of a duplicate
// group gets its index: two volumes called Data in slots 0 and 3 become Data (volume 0) and Data
// (volume 3).
void ApfsReader::nameVolumesUniquely() {
    std::map<std::string, std::size_t> seen;
    for (const Volume& v : volumes_) ++seen[v.name];
    for (Volume& v : volumes_) {
        if (seen[v.name] > 1) v.name += " (volume " + std::to_string(v.index) + ")";
    }
    // A suffixed name can still equal a stored one, such as a third volume really called Data
    // (volume 0), so the names are counted again and a clash ends construction.
    std::map<std::string, std::size_t> after;
    for (const Volume& v : volumes_) {
        if (++after[v.name] > 1) throw ToolError("duplicate APFS volume names");
    }
}

// Classifies the descriptor slots first, then tries the superblocks from the highest transaction
// id down and adopts the first whose checkpoint is whole. If none qualifies, block 0 is adopted
// and usedBlockZero_ makes browseNote say so; a ToolError from that last adoption ends
// construction.
void ApfsReader::scanCheckpoints(const std::vector<std::uint8_t>& blockZero) {
    const std::uint8_t* b = blockZero.data();
    const std::uint32_t descriptors = core::loadLe32(b + 104);
    descriptorFirst_ = core::loadLe64(b + 112);
    descriptorBlocks_ = descriptors;
    dataBlocks_ = core::loadLe32(b + 108);
    dataFirst_ = core::loadLe64(b + 120);
    if ((descriptors & kTreeBit) != 0 || (dataBlocks_ & kTreeBit) != 0) {
        throw ToolError("APFS checkpoint descriptor trees are not supported");
    }
    // The length is compared with the blocks left after the start, once the start is known to be
    // below blockCount_, so no sum can overflow.
    if (descriptors < 1 || descriptors > kMaxDescriptorBlocks || descriptorFirst_ >= blockCount_ ||
        blockCount_ - descriptorFirst_ < descriptors || dataBlocks_ == 0 || dataFirst_ >= blockCount_ ||
        blockCount_ - dataFirst_ < dataBlocks_) {
        throw ToolError("APFS checkpoint areas lie outside the container");
    }
    std::vector<SlotKind> kind(descriptors, SlotKind::none);
    std::vector<std::uint64_t> xid(descriptors, 0);
    std::vector<bool> last(descriptors, false);
    std::vector<Candidate> candidates;
    for (std::uint32_t j = 0; j < descriptors; ++j) {
        // Stands outside the try block, so the handler for unreadable slots cannot swallow a
        // cancellation.
        if (j % kScanCancelEvery == 0) core::throwIfCancelled("scanning APFS checkpoints");
        const std::uint64_t address = descriptorFirst_ + j;
        try {
            std::vector<std::uint8_t> slot = readBlocks(address, 1);
            const std::uint8_t* s = slot.data();
            if (!verifyFletcher64(s, slot.size())) continue;
            xid[j] = core::loadLe64(s + 16);
            const std::uint16_t type = core::loadLe16(s + 24);
            // A superblock counts only if it agrees with block 0 on the block size and the
            // descriptor area; otherwise its slot positions would refer to a different ring.
            if (type == kTypeContainer && isContainerMagic(slot) && core::loadLe32(s + 36) == blockSize_ &&
                core::loadLe32(s + 104) == descriptors && core::loadLe64(s + 112) == descriptorFirst_ &&
                maxVolumes(slot) >= 1 && maxVolumes(slot) <= kMaxVolumes && core::loadLe64(s + 8) == 1) {
                kind[j] = SlotKind::superblock;
                candidates.push_back({xid[j], j, std::move(slot)});
            } else if (type == kTypeCheckpointMap && core::loadLe64(s + 8) == address) {
                kind[j] = SlotKind::map;
                last[j] = (s[32] & 1) != 0;
            }
        } catch (const ToolError&) {
            // An unreadable slot is simply not part of any checkpoint.
        }
    }
    // Block 0 is appended last and the sort is stable, so at equal transaction ids the superblock
    // from the ring is tried first.
    candidates.push_back({core::loadLe64(b + 16), descriptors, blockZero});
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return x.xid > y.xid; });
    for (const Candidate& k : candidates) {
        const std::uint32_t n = core::loadLe32(k.bytes.data() + 140);
        const std::uint32_t f = core::loadLe32(k.bytes.data() + 136);
        if (n == 0 || n > descriptors || f >= descriptors) continue;
        const bool isBlockZero = k.slot == descriptors;
        std::vector<std::uint64_t> maps;
        bool complete = true;
        // Walks the checkpoint's n slots from f around the ring: n - 1 maps, then the superblock.
        // With 8 descriptors, f = 6 and n = 4 the slots are 6, 7, 0 and 1; the first three must be
        // maps of the same transaction, of which slot 0 alone has the last flag, and slot 1 must
        // be the superblock.
        for (std::uint32_t step = 1; step <= n && complete; ++step) {
            const std::uint32_t p = static_cast<std::uint32_t>((std::uint64_t{f} + step - 1) % descriptors);
            if (step < n) {
                complete = kind[p] == SlotKind::map && xid[p] == k.xid && last[p] == (step == n - 1);
                maps.push_back(descriptorFirst_ + p);
            } else if (isBlockZero) {
                // The copy from block 0 has no slot to compare with, so the ring must hold a
                // superblock of the same transaction at the final position.
                complete = kind[p] == SlotKind::superblock && xid[p] == k.xid;
            } else {
                complete = p == k.slot;
            }
        }
        if (!complete) continue;
        try {
            adoptSuperblock(k.bytes);
        } catch (const ToolError&) {
            continue;
        }
        checkpointMaps_ = std::move(maps);
        return;
    }
    adoptSuperblock(blockZero);
    checkpointMaps_.clear();
    usedBlockZero_ = true;
}

// Makes every test before the first assignment, so a refused candidate leaves the members
// unchanged and scanCheckpoints can try the next. The descriptor area must already be set, because
// the new block count has to cover it.
void ApfsReader::adoptSuperblock(const std::vector<std::uint8_t>& superblock) {
    const std::uint8_t* s = superblock.data();
    if ((s[65] & kFusionBit) != 0) throw ToolError("APFS Fusion containers span two devices and are not supported");
    const std::uint64_t count = core::loadLe64(s + 40);
    if (count == 0 || volume_.length() / blockSize_ < count || count < descriptorFirst_ + descriptorBlocks_) {
        throw ToolError("APFS block count disagrees with the volume");
    }
    // The data area is taken from this superblock and may differ from the one in block 0, so its
    // bounds are tested again, against this superblock's own count.
    const std::uint32_t dataBlocks = core::loadLe32(s + 108);
    const std::uint64_t dataFirst = core::loadLe64(s + 120);
    if ((dataBlocks & kTreeBit) != 0 || dataBlocks == 0 || dataFirst >= count || count - dataFirst < dataBlocks) {
        throw ToolError("APFS checkpoint data area lies outside the container");
    }
    superblock_ = superblock;
    blockCount_ = count;
    dataFirst_ = dataFirst;
    dataBlocks_ = dataBlocks;
    checkpointXid_ = core::loadLe64(s + 16);
}

// Refuses in two ways: damage throws and the constructor stores the message, while a recognised
// but unsupported volume sets openError and returns. The volume stays in the list either way.
void ApfsReader::openVolume(Volume& v) {
    // A volume superblock is a virtual object, so its id must be turned into a block address
    // through the container's object map.
    const ObjectMapValue mapped = lookupObjectMap(objectMapTree_, v.objectId);
    if (mapped.size != blockSize_) throw ToolError("APFS volume superblock has an unexpected size");
    const Block block = readObject(mapped.address, kTypeVolume, v.objectId);
    const std::uint8_t* s = block->data();
    if (std::memcmp(s + 32, "APSB", 4) != 0) throw ToolError("APFS volume superblock magic is missing");
    const std::uint8_t* name = s + kVolumeNameOffset;
    const auto end = std::find(name, name + kVolumeNameBytes, 0);
    if (end == name + kVolumeNameBytes) throw ToolError("APFS volume name is not terminated");
    // Stored before the feature tests, so that a volume refused by them is still listed under its
    // own name.
    v.name = safeApfsName(name, static_cast<std::size_t>(end - name));
    const std::uint64_t features = core::loadLe64(s + 56);
    // The flag means unencrypted, so a clear bit refuses the volume. The first test that matches
    // supplies the message.
    if ((core::loadLe64(s + 264) & kVolumeUnencrypted) == 0) {
        v.openError = "APFS encrypted volume; not opened";
    } else if ((features & kIncompatSealed) != 0) {
        v.openError = "APFS sealed system volumes use hashed B-trees that this reader does not read";
    } else if ((features & kIncompatIncompleteRestore) != 0) {
        v.openError = "APFS volume with an incomplete restore is not opened";
    } else if ((features & kIncompatSecondaryRoot) != 0) {
        v.openError = "APFS volume with a secondary file-system root is not supported";
    } else if (features >= kIncompatKnownLimit) {
        v.openError = "APFS volume uses unknown incompatible features";
    }
    if (!v.openError.empty()) return;
    // Either name flag means that directory keys carry a hash, which moves the name within the
    // key; listDirectory picks its offsets by hashedNames and its duplicate test by
    // caseInsensitive.
    v.hashedNames = (features & (kIncompatCaseInsensitive | kIncompatNormalizationInsensitive)) != 0;
    v.caseInsensitive = (features & kIncompatCaseInsensitive) != 0;
    const std::uint64_t mapAddress = core::loadLe64(s + 128);
    const Block map = readObject(mapAddress, kTypeObjectMap, mapAddress);
    if ((core::loadLe32(map->data() + 32) & kObjectMapTransitionFlags) != 0) {
        v.openError = "APFS volume encryption state is in transition; not opened";
        return;
    }
    // The root tree is a virtual object resolved through the volume's own object map, so this is
    // set before physicalAddress is called.
    v.objectMapTree = core::loadLe64(map->data() + 48);
    v.rootTreeId = core::loadLe64(s + 136);
    v.rootTreeAddress = physicalAddress(v, v.rootTreeId);
    const Block root = readObject(v.rootTreeAddress, kTypeBTreeRoot, v.rootTreeId);
    checkBTreeNode(root, kSubtypeFsTree, true, treeKeySize(*root), treeValueSize(*root));
}

// An identity holds the volume index in its top 8 bits and the inode number below:
// 0x0200000000000010 is inode 16 of the volume with index 2. A volume that did not open throws its
// stored reason, so a caller that gets a result has an open volume. The reference points into
// volumes_.
std::pair<const Volume&, std::uint64_t> ApfsReader::volumeFor(std::uint64_t identity) const {
    if (identity != kContainerRootIdentity) {
        const std::uint64_t index = identity >> 56;
        for (const Volume& v : volumes_) {
            if (v.index != index) continue;
            if (!v.openError.empty()) throw ToolError(v.openError);
            return {v, identity & kInodeMask};
        }
    }
    throw ToolError("APFS entry refers to an unknown volume");
}

std::string ApfsReader::filesystemName() { return "APFS"; }

std::string ApfsReader::browseNote() {
    std::string note = "Each top-level folder is one APFS volume of the container; snapshots are not shown.";
    if (usedBlockZero_) note = "Using the superblock copy at block 0; the checkpoint area did not validate. " + note;
    return note;
}

}  // namespace ovl::fs::apfs
