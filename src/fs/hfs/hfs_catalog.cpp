/*
 * Turns raw B-tree records into a catalog keyed by ID and a map of overflow extents, then links
 * the catalog into a folder tree. Records are parsed one at a time in any order, so a child may
 * arrive before its parent; buildHfsChildren therefore has to run after the last catalog record.
 * Damage to a record's key, name or ID rejects the catalog, while damage to its other fields is
 * kept as that entry's unsupportedReason, so the remaining entries stay usable.
 */
#include "fs/hfs/hfs_catalog.h"

#include <algorithm>
#include <unordered_map>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/text.h"
#include "fs/byte_entry_name.h"

namespace ovl::fs::hfs {
namespace {

constexpr const char* kUnrepresentable = "unrepresentable HFS name";

// Malformed UTF-16 throws instead of being patched with substitute characters, so a damaged name
// is not passed on as a real one.
std::string utf16beToUtf8(std::span<const std::uint8_t> name) {
    std::string out;
    switch (core::strictUtf16ToUtf8(core::utf16FromBigEndian(name.data(), name.size()), out)) {
        case core::Utf16Check::valid:
            return out;
        case core::Utf16Check::cutSurrogatePair:
            throw ToolError("truncated HFS Unicode name");
        case core::Utf16Check::unpairedSurrogate:
            break;
    }
    throw ToolError("invalid HFS Unicode name");
}

constexpr std::uint16_t kFolderRecord = 1;
constexpr std::uint16_t kFileRecord = 2;
constexpr std::uint16_t kFolderThread = 3;
constexpr std::uint16_t kFileThread = 4;
constexpr std::uint32_t kHardLinkFileType = 0x686C6E6B;  // "hlnk"
constexpr std::uint16_t kModeTypeBits = 0xF000;
constexpr std::uint16_t kModeFolder = 0x4000;
constexpr std::uint16_t kModeFile = 0x8000;
constexpr std::uint8_t kOwnerCompressed = 0x20;
constexpr std::uint32_t kFirstUserId = 16;

constexpr const char* kLinkReason = "HFS links and special files are not extracted";
constexpr const char* kCompressedReason = "HFS compressed files require decompression not supported by this reader";

// The parts of a record's key that every record type uses.
struct CatalogKey {
    std::uint32_t parentId = 0;
    std::span<const std::uint8_t> name;
    std::size_t dataStart = 0;
};

// Both formats keep the parent ID at byte 2. HFS+ has a two-byte key length and counts the name in
// 16-bit units from byte 8; plain HFS has a one-byte key length and counts it in bytes from byte
// 7. Neither key length includes its own field, hence the + 2 and + 1.
CatalogKey parseCatalogKey(std::span<const std::uint8_t> r, bool isPlus) {
    if (r.size() < 8) throw ToolError("short HFS catalog key");
    CatalogKey key;
    key.parentId = core::loadBe32(r.data() + 2);
    std::size_t keyEnd = 0;
    std::size_t nameStart = 0;
    std::size_t nameBytes = 0;
    bool fits = false;
    if (isPlus) {
        const std::size_t keyLength = core::loadBe16(r.data());
        const std::size_t units = core::loadBe16(r.data() + 6);
        fits = units <= 255 && keyLength + 2 >= 2 * units + 8;
        keyEnd = keyLength + 2;
        nameStart = 8;
        nameBytes = 2 * units;
    } else {
        const std::size_t keyLength = r[0];
        nameBytes = r[6];
        fits = nameBytes <= 31 && keyLength + 1 >= nameBytes + 7;
        keyEnd = keyLength + 1;
        nameStart = 7;
    }
    // Record data starts on an even offset. A plain HFS name of 4 bytes gives key length 10 and
    // key end 11, so the data starts at 12.
    key.dataStart = (keyEnd + 1) & ~std::size_t{1};
    // The two extra bytes let parseCatalogRecord read the record type without another size check.
    // Together with fits, this also keeps the name inside the record.
    if (!fits || r.size() < key.dataStart + 2) throw ToolError("invalid HFS catalog key");
    key.name = r.subspan(nameStart, nameBytes);
    return key;
}

// The catalog fields of a folder or file record whose errors stay with the entry.
void readEntryFields(std::span<const std::uint8_t> d, bool isFile, const HfsGeometry& geometry, HfsEntry& entry) {
    // Fixed offsets are read without size checks here, since parseCatalogRecord has already
    // enforced the minimum length for the record type. Plain HFS has no mode or owner flags to
    // examine, so this branch ends early.
    if (!geometry.isPlus) {
        entry.modified = core::loadBe32(d.data() + (isFile ? 48 : 14));
        if (isFile) {
            entry.dataFork =
                plainHfsFork(core::loadBe32(d.data() + 26), core::loadBe32(d.data() + 30), d.subspan(74, 12), geometry);
            entry.resourceFork =
                plainHfsFork(core::loadBe32(d.data() + 36), core::loadBe32(d.data() + 40), d.subspan(86, 12), geometry);
        }
        return;
    }
    entry.modified = core::loadBe32(d.data() + 16);
    const std::uint16_t type = core::loadBe16(d.data() + 42) & kModeTypeBits;
    // A mode type of 0 means that no mode was recorded, and is accepted. A hard link is recognised
    // by its Finder file type, because its mode can look like that of a regular file.
    if ((type != 0 && type != (isFile ? kModeFile : kModeFolder)) ||
        (isFile && core::loadBe32(d.data() + 48) == kHardLinkFileType)) {
        entry.unsupportedReason = kLinkReason;
    }
    entry.dataless = isFile && type != 0 && type != kModeFile;
    // Tested after the link check so that the compression reason replaces the link reason when
    // both apply.
    if ((d[41] & kOwnerCompressed) != 0) {
        entry.unsupportedReason = kCompressedReason;
        entry.dataless = false;
    }
    // The forks come last because parsing them can throw; the modification time is then already
    // stored and survives in the entry.
    if (isFile) {
        entry.dataFork = parseForkData(d.subspan(88, 80), geometry);
        entry.resourceFork = parseForkData(d.subspan(168, 80), geometry);
    }
}

}  // namespace

std::string safeHfsName(std::span<const std::uint8_t> name, bool isPlus) {
    if (!isPlus) return escapeByteName(name, kUnrepresentable);
    const std::string utf8 = utf16beToUtf8(name);
    return escapeByteName({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}, kUnrepresentable, true);
}

// An HFS+ record is a 12-byte key and eight 8-byte extents, 76 bytes; a plain one is an 8-byte key
// and three 4-byte extents, 20 bytes. The key length field must be exactly 10 or 7, as it leaves
// out its own size.
void parseOverflowRecord(std::span<const std::uint8_t> r, const HfsGeometry& geometry, HfsOverflowMap& overflow) {
    const bool plus = geometry.isPlus;
    if (r.size() < (plus ? 76u : 20u) || (plus ? core::loadBe16(r.data()) != 10 : r[0] != 7)) {
        throw ToolError("invalid HFS overflow record");
    }
    const std::uint8_t forkType = r[plus ? 2 : 1];
    if (forkType != 0 && forkType != 0xFF) throw ToolError("invalid HFS fork type");
    // File ID, fork and starting block together identify a run of extents, so one file can own
    // several records. The same key twice would make the fork's layout ambiguous and is refused.
    const HfsOverflowKey key{core::loadBe32(r.data() + (plus ? 4 : 2)), forkType == 0xFF,
                             plus ? core::loadBe32(r.data() + 8) : core::loadBe16(r.data() + 6)};
    std::vector<std::uint64_t> extents = parseExtentRecord(r.subspan(plus ? 12 : 8), geometry);
    if (!overflow.emplace(key, std::move(extents)).second) throw ToolError("duplicate HFS overflow key");
}

void parseCatalogRecord(std::span<const std::uint8_t> r, const HfsGeometry& geometry, HfsCatalog& catalog) {
    const CatalogKey key = parseCatalogKey(r, geometry.isPlus);
    const std::span<const std::uint8_t> d = r.subspan(key.dataStart);
    const std::uint16_t type = geometry.isPlus ? core::loadBe16(d.data()) : d[0];
    // Thread records only lead from an ID back to its name and parent. The tree is built from the
    // parent ID in each folder or file key, so they are dropped before the size check, which does
    // not fit them.
    if (type == kFolderThread || type == kFileThread) return;
    if (type != kFolderRecord && type != kFileRecord) throw ToolError("unknown HFS catalog record");
    const bool isFile = type == kFileRecord;
    // The minimum covers the furthest field readEntryFields loads: an HFS+ file's resource fork
    // ends at 168 + 80 = 248.
    const std::size_t minimum = geometry.isPlus ? (isFile ? 248 : 88) : (isFile ? 102 : 70);
    if (d.size() < minimum || catalog.size() >= kMaxCatalogEntries) {
        throw ToolError("invalid or oversized HFS catalog");
    }
    HfsEntry entry;
    const std::uint32_t id =
        geometry.isPlus ? core::loadBe32(d.data() + 8) : core::loadBe32(d.data() + (isFile ? 20 : 6));
    entry.parentId = key.parentId;
    entry.folder = !isFile;
    entry.name = safeHfsName(key.name, geometry.isPlus);
    // Only the fields are guarded. The name is decoded before this block, so a bad name still
    // rejects the whole catalog.
    try {
        readEntryFields(d, isFile, geometry, entry);
    } catch (const ToolError& error) {
        entry.unsupportedReason = error.what();
        entry.dataless = false;
    }
    // IDs below 16 are reserved, and of these only the root folder may appear. A repeated ID is
    // refused because parents are looked up by ID alone.
    if ((id != kRootFolderId && id < kFirstUserId) || !catalog.emplace(id, std::move(entry)).second) {
        throw ToolError("duplicate or reserved HFS catalog ID");
    }
}

// Folders without children get no key in the result, so a lookup that finds nothing means an empty
// folder. The catalog is left unchanged.
HfsChildren buildHfsChildren(const HfsCatalog& catalog) {
    const auto root = catalog.find(kRootFolderId);
    if (root == catalog.end() || !root->second.folder || root->second.parentId != 1) {
        throw ToolError("missing HFS root folder");
    }
    HfsChildren children;
    // Steps from an entry to the root, remembered so that a deep tree is walked once.
    std::unordered_map<std::uint32_t, std::size_t> depth{{kRootFolderId, 0}};
    for (const auto& [id, entry] : catalog) {
        if (id == kRootFolderId) continue;
        const auto parent = catalog.find(entry.parentId);
        if (parent == catalog.end() || !parent->second.folder) throw ToolError("orphan HFS catalog entry");
        std::vector<std::uint32_t> path;
        std::uint32_t current = id;
        std::size_t known = 0;
        // Climbs from the entry until it meets an ancestor of known depth, at the latest the root.
        // A cycle never reaches one, so the length limit below is also what ends the loop.
        for (;;) {
            if (const auto found = depth.find(current); found != depth.end()) {
                known = found->second;
                break;
            }
            const auto at = catalog.find(current);
            if (at == catalog.end()) throw ToolError("orphan HFS ancestor");
            path.push_back(current);
            if (path.size() > kMaxHierarchyDepth) {
                throw ToolError("cyclic or deep HFS hierarchy");
            }
            current = at->second.parentId;
        }
        // The climb may have stopped at a remembered ancestor, so its depth has to be added before
        // the limit is applied.
        if (known + path.size() > kMaxHierarchyDepth) {
            throw ToolError("cyclic or deep HFS hierarchy");
        }
        for (std::size_t i = 0; i < path.size(); ++i) {
            // The path runs from the entry upwards, so its first element is the deepest. If 30
            // lies in 20 and 20 in the root, the path is 30, 20 and the depths become 2 and 1.
            depth.emplace(path[i], known + path.size() - i);
        }
        children[entry.parentId].push_back(id);
    }
    for (auto& [folder, ids] : children) {
        std::stable_sort(ids.begin(), ids.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return catalog.at(a).name < catalog.at(b).name; });
        // Sorting has put equal names next to each other, so comparing neighbours finds every
        // duplicate. Two equal names in one folder would give two entries the same path.
        for (std::size_t i = 1; i < ids.size(); ++i) {
            if (catalog.at(ids[i - 1]).name == catalog.at(ids[i]).name) throw ToolError("duplicate HFS path");
        }
    }
    return children;
}

}  // namespace ovl::fs::hfs
