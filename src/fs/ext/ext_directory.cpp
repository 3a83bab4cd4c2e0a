/*
 * Turns the raw blocks of one ext directory into entries sorted by path. A caller either feeds a
 * linear directory's blocks to parseDirectoryBlock in order, or calls readIndexed, which walks the
 * hash index and passes the leaves it names to the same parser. Entries and the set of used names
 * build up in the object across blocks, and take hands the result over at the end. Structural
 * damage throws, while an inode that cannot be read still leaves an entry carrying the reason.
 */
#include "fs/ext/ext_directory.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "core/crc32c.h"
#include "fs/byte_entry_name.h"

namespace ovl::fs::ext {
namespace {

constexpr std::size_t kTailBytes = 12;
constexpr std::uint8_t kTailType = 0xDE;
constexpr std::size_t kIndexEntriesOffset = 32;
constexpr std::uint32_t kMaxIndexLevels = 2;
constexpr std::uint32_t kMaxLargeIndexLevels = 3;
constexpr std::uint8_t kTypeDirectory = 2;
constexpr std::uint8_t kMaxFileType = 7;

// A record length as stored, with the 64 KiB-block rule: 0 and 0xFFFF span the whole block.
std::size_t recordLength(const std::uint8_t* record, std::size_t blockSize) {
    const std::uint16_t stored = core::loadLe16(record + 4);
    // The field has 16 bits, so 65536 cannot be stored as it is.
    if (blockSize == 65536 && (stored == 0 || stored == 0xFFFF)) return 65536;
    return stored;
}

}  // namespace

std::string safeExtName(std::span<const std::uint8_t> name) {
    return escapeByteName(name, "unrepresentable ext filename");
}

// The superblock and inode are kept by reference, so both must outlive the listing.
ExtDirectoryListing::ExtDirectoryListing(const ExtSuperblock& superblock, const Inode& directory, std::string path,
                                         EntryMaker makeEntry, BlockReader readBlock)
    : sb_(superblock),
      directory_(directory),
      path_(std::move(path)),
      makeEntry_(std::move(makeEntry)),
      readBlock_(std::move(readBlock)) {}

void ExtDirectoryListing::readIndexed() {
    const std::vector<std::uint8_t> root = readBlock_(0);
    const std::uint8_t* b = root.data();
    const std::size_t blockSize = sb_.blockSize;
    // Block 0 opens with a 12-byte "." record naming this directory, then a ".." record that spans
    // the rest of the block. The index header lies inside that second record, where a linear
    // reader sees only unused space: four zero bytes at 24, the header length 8 at 29, the depth
    // at 30 and the entries from 32 on.
    const bool valid = core::loadLe32(b) == directory_.number && core::loadLe16(b + 4) == 12 && b[6] == 1 &&
                       b[8] == '.' && recordLength(b + 12, blockSize) + 12 == blockSize && b[18] == 2 && b[20] == '.' &&
                       b[21] == '.' && core::loadLe32(b + 24) == 0 && b[29] == 8;
    if (!valid) throw ToolError("invalid ext directory index root");
    const std::uint32_t levels = b[30];
    if (levels > ((sb_.incompatible & kIncompatLargeDir) != 0 ? kMaxLargeIndexLevels : kMaxIndexLevels)) {
        throw ToolError("invalid ext directory index root");
    }
    // The index root's own links were checked above; its leaves hold none.
    linksPending_ = false;
    // Seeding the set with block 0 makes an index entry that points back at the root fail as a
    // cycle.
    visited_ = {0};
    walkDirectoryIndex(root, kIndexEntriesOffset, levels);
}

// Reads the index entries at `offset` and descends depth first. With levelsBelow 0 the children
// are leaves; otherwise they are further index nodes, so recursion is at most as deep as the level
// count checked in the root.
void ExtDirectoryListing::walkDirectoryIndex(std::span<const std::uint8_t> block, std::size_t offset,
                                             std::uint32_t levelsBelow) {
    const std::uint8_t* b = block.data();
    // Entry 0 has no hash: its first four bytes hold the limit and the count, and its block number
    // follows at +4 like that of the others.
    const std::size_t limit = core::loadLe16(b + offset);
    const std::size_t count = core::loadLe16(b + offset + 2);
    if (count == 0 || count > limit || offset + 8 * limit > block.size()) {
        throw ToolError("invalid ext directory index count");
    }
    if (sb_.metadataChecksums) {
        // The checksum tail follows the room for `limit` entries, not the `count` in use. With
        // 4096-byte blocks, a root limit of 507 ends at 32 + 8 * 507 = 4088, which leaves exactly
        // the 8 bytes needed.
        const std::size_t tail = offset + 8 * limit;
        if (block.size() - tail < 8) throw ToolError("invalid ext directory index count");
        static constexpr std::uint8_t kZeros[4] = {};
        // The sum covers the header and used entries, then the tail's first four bytes, then four
        // zeros in place of the stored checksum. Unused entries are left out.
        std::uint32_t c = core::crc32c(directory_.checksumSeed, b, offset + 8 * count);
        c = core::crc32c(c, b + tail, 4);
        c = core::crc32c(c, kZeros, 4);
        if (c != core::loadLe32(b + tail + 4)) throw ToolError("ext directory index checksum mismatch");
    }
    for (std::size_t i = 0; i < count; ++i) {
        core::throwIfCancelledAtInterval("reading ext directory index");
        // Only the low 28 bits are taken as the block number.
        const std::uint64_t logical = core::loadLe32(b + offset + 8 * i + 4) & 0x0FFFFFFF;
        // A block may be named once in the whole index, leaves included, so a repeated leaf is
        // refused as well as a loop.
        if (visited_.size() >= kMaxVisitedIndexBlocks || !visited_.insert(logical).second) {
            throw ToolError("cyclic ext directory index");
        }
        const std::vector<std::uint8_t> child = readBlock_(logical);
        if (levelsBelow == 0) {
            parseDirectoryBlock(child);
            continue;
        }
        const std::uint8_t* c = child.data();
        // An index node below the root starts with an empty record covering the whole block, which
        // is why its entries begin at 8.
        if (core::loadLe32(c) != 0 || recordLength(c, sb_.blockSize) != sb_.blockSize || c[6] != 0 || c[7] != 0) {
            throw ToolError("invalid ext directory index node");
        }
        walkDirectoryIndex(child, 8, levelsBelow - 1);
    }
}

void ExtDirectoryListing::parseDirectoryBlock(std::span<const std::uint8_t> block) {
    std::size_t end = block.size();
    if (sb_.metadataChecksums) {
        const std::uint8_t* t = block.data() + block.size() - kTailBytes;
        // The tail is shaped like an unused 12-byte record with a special type; its last four
        // bytes hold the CRC of everything before it.
        const bool tail = block.size() >= kTailBytes && core::loadLe32(t) == 0 && core::loadLe16(t + 4) == kTailBytes &&
                          t[6] == 0 && t[7] == kTailType;
        if (!tail ||
            core::loadLe32(t + 8) != core::crc32c(directory_.checksumSeed, block.data(), block.size() - kTailBytes)) {
            throw ToolError("ext directory checksum mismatch");
        }
        end -= kTailBytes;
    }
    const bool fileType = (sb_.incompatible & kIncompatFileType) != 0;
    // The flag is cleared by the first block parsed, whatever it contains, so later blocks get no
    // exemption for "." and "..".
    const bool linkBlock = std::exchange(linksPending_, false);
    std::size_t record = 0;
    for (std::size_t at = 0; at < end;) {
        if (end - at < 8) throw ToolError("short ext directory record");
        const std::uint8_t* r = block.data() + at;
        const std::size_t length = recordLength(r, sb_.blockSize);
        // With the file-type feature, byte 6 is the name length and byte 7 the type; without it,
        // the two bytes form one 16-bit length.
        const std::size_t nameLength = fileType ? r[6] : core::loadLe16(r + 6);
        // The minimum of 8 guarantees that the loop advances. A 5-byte name needs 13 bytes, so its
        // record is at least 16 long.
        if (length < 8 || length % 4 != 0 || length > end - at || length < 8 + nameLength || nameLength > 255) {
            throw ToolError("invalid ext directory record");
        }
        // Advancing and counting come before the skip of unused records, so an unused first record
        // still takes position 1 and a "." after it is not accepted as a link.
        at += length;
        ++record;
        const std::uint32_t number = core::loadLe32(r);
        if (number == 0) continue;
        if (nameLength == 0 || (fileType && r[7] > kMaxFileType)) throw ToolError("invalid ext directory name or type");
        const std::span<const std::uint8_t> raw(r + 8, nameLength);
        const std::string_view rawName(reinterpret_cast<const char*>(raw.data()), raw.size());
        const bool linkName = rawName == "." || rawName == "..";
        // "." and ".." open the first block of a linear directory as its links to itself and its
        // parent (a type of 0 is unknown, as before the file-type feature was set); anywhere else
        // such a name is damage, and its entry is listed escaped.
        if (linkName && linkBlock && record == (rawName == "." ? 1u : 2u) &&
            (!fileType || r[7] == kTypeDirectory || r[7] == 0) && (rawName == ".." || number == directory_.number)) {
            continue;
        }
        // Uniqueness is checked on the escaped name, since that is what forms the path.
        std::string name = safeExtName(raw);
        if (entries_.size() >= kMaxDirectoryEntries || !names_.insert(name).second) {
            throw ToolError("duplicate or excessive ext directory entries");
        }
        const std::string path = path_.empty() ? name : path_ + "/" + name;
        try {
            entries_.push_back(makeEntry_(number, path));
        } catch (const ToolError& e) {
            // The record itself is sound here, so the name stays listed with the error as its
            // reason and the type taken from the record.
            fs::ImageFile entry;
            entry.path = path;
            entry.directory = fileType && r[7] == kTypeDirectory;
            entry.identity = number;
            entry.unsupportedReason = e.what();
            entries_.push_back(std::move(entry));
        }
        if (linkName) entries_.back().nameNote = fs::strayDirectoryLinkNote(rawName, name);
    }
}

// Moves the entries out, so it is meant to be called once, after the last block.
std::vector<fs::ImageFile> ExtDirectoryListing::take() {
    std::sort(entries_.begin(), entries_.end(),
              [](const fs::ImageFile& a, const fs::ImageFile& b) { return a.path < b.path; });
    return std::move(entries_);
}

}  // namespace ovl::fs::ext
