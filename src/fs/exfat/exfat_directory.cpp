/*
 * Turns the raw bytes of one directory into listed files. The walk steps through 32-byte entries,
 * skips unused and benign ones, and takes each file entry with its secondaries as one set:
 * checksum first, then the stream extension, then the name units, whose up-cased copy must match
 * the stored hash. The lengths and first cluster are checked against the volume geometry before
 * the file joins the list. The first damaged set throws, so no partial list is returned.
 */
#include "fs/exfat/exfat_directory.h"

#include <unordered_set>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "fs/byte_entry_name.h"
#include "fs/exfat/exfat_checksums.h"
#include "fs/exfat/exfat_entry_types.h"
#include "fs/fat/fat_names.h"

namespace ovl::fs::exfat {
namespace {

constexpr std::size_t kNameUnitsPerEntry = 15;
constexpr const char* kAmbiguousName = "unsafe or ambiguous exFAT filename";

// The stream extension's lengths checked against the volume (ValidDataLength, DataLength,
// first cluster, NoFatChain), with the file entry's directory flag.
void checkStreamLengths(const fs::ImageFile& file, const ExfatGeometry& g) {
    // Bounding the size by the heap also keeps the rounding up to clusters further down from
    // overflowing.
    const std::uint64_t heapBytes = std::uint64_t{g.clusterSize} * g.clusterCount;
    bool sound = file.validLength <= file.size && file.size <= heapBytes;
    // An empty stream must own nothing: no first cluster and no contiguous flag. A directory may
    // not be empty and must fill whole, fully valid clusters.
    if (file.size == 0) sound = sound && file.identity == 0 && !file.contiguous;
    if (file.directory) {
        sound = sound && file.size != 0 && file.size % g.clusterSize == 0 && file.size == file.validLength;
    }
    if (!sound) throw ToolError("invalid exFAT stream lengths");
    if (file.size == 0) return;
    if (!g.isHeapCluster(file.identity)) throw ToolError("invalid exFAT cluster");
    const std::uint64_t clusters = (file.size + g.clusterSize - 1) / g.clusterSize;
    // The right side counts the clusters from the first one to the heap's end. With 100 clusters
    // the last is number 101, and a stream starting there may hold 100 - 101 + 2 = 1.
    if (file.contiguous && clusters > std::uint64_t{g.clusterCount} - file.identity + 2) {
        throw ToolError("exFAT contiguous stream outside heap");
    }
}

}  // namespace

std::string decodeExfatName(std::u16string_view units) {
    // The FAT long-name decoder gives the empty text for an unpaired surrogate; exFAT refuses it.
    std::string name = fat::decodeUtf16Name(units);
    if (name.empty() && !units.empty()) throw ToolError("invalid UTF-16 exFAT name");
    return name;
}

std::vector<fs::ImageFile> decodeExfatDirectory(std::span<const std::uint8_t> bytes, const std::string& parentPath,
                                                const ExfatGeometry& geometry, const ExfatUpcase& upcase) {
    const bool root = parentPath.empty();
    std::vector<fs::ImageFile> entries;
    std::unordered_set<std::u16string> taken;  // up-cased names
    std::unordered_set<std::string> shown;     // the names listed
    // Each step is first checked against the bytes left, so `at` never passes the end and the
    // unsigned difference cannot wrap.
    for (std::size_t at = 0; bytes.size() - at >= kEntryBytes;) {
        const std::uint8_t* e = bytes.data() + at;
        const std::uint8_t type = e[0];
        if (type == kEndOfDirectory) break;
        // Below the root, the bitmap, up-case and label types are not skipped here and end as
        // unsupported critical entries.
        if (!isInUse(type) || (root && (type == kBitmapEntry || type == kUpcaseEntry || type == kVolumeLabelEntry))) {
            at += kEntryBytes;
            continue;
        }
        const std::size_t secondaries = e[1];
        // The count leaves out the primary itself: 2 secondaries make a set of 96 bytes.
        const std::size_t setBytes = (secondaries + 1) * kEntryBytes;
        if (type != kFileEntry) {
            if (!isBenignPrimary(type)) throw ToolError("unsupported critical exFAT directory entry");
            if (setBytes > bytes.size() - at) throw ToolError("truncated benign exFAT entry");
            at += setBytes;
            continue;
        }
        if (secondaries < 2 || setBytes > bytes.size() - at) throw ToolError("truncated exFAT file entry set");
        const std::span<const std::uint8_t> set(e, setBytes);
        if (exfatSetChecksum(set) != core::loadLe16(e + 2)) throw ToolError("exFAT file entry checksum mismatch");

        const std::uint8_t* stream = e + kEntryBytes;
        const std::size_t nameLength = stream[3];
        if (stream[0] != kStreamEntry || (stream[1] & 1) == 0 || nameLength == 0) {
            throw ToolError("invalid exFAT stream entry");
        }
        // Rounded up: 15 units need one name entry, 16 need two. The stream entry takes one more
        // secondary, hence the `+ 1` in the check.
        const std::size_t nameEntries = (nameLength + kNameUnitsPerEntry - 1) / kNameUnitsPerEntry;
        if (secondaries < nameEntries + 1) throw ToolError("truncated exFAT filename");
        std::u16string units;
        std::u16string upcased;
        for (std::size_t n = 0; n < nameEntries; ++n) {
            const std::uint8_t* name = e + (2 + n) * kEntryBytes;
            if (name[0] != kNameEntry || (name[1] & 3) != 0) throw ToolError("invalid exFAT filename entry");
            // The last name entry may be partly used; its units past the stated length are neither
            // kept nor checked.
            for (std::size_t u = 0; u < kNameUnitsPerEntry && units.size() < nameLength; ++u) {
                const std::uint16_t unit = core::loadLe16(name + 2 + 2 * u);
                units.push_back(static_cast<char16_t>(unit));
                upcased.push_back(static_cast<char16_t>(upcase[unit]));
            }
        }
        // Secondaries after the names are passed over only if benign. With 3 secondaries and one
        // name entry, n = 2 looks at entry 3 of the set.
        for (std::size_t n = nameEntries + 1; n < secondaries; ++n) {
            if (e[(n + 1) * kEntryBytes] < kFirstBenignSecondary) {
                throw ToolError("unsupported critical exFAT secondary entry");
            }
        }
        if (exfatNameHash(upcased) != core::loadLe16(stream + 4)) throw ToolError("exFAT name hash mismatch");
        // '%' is escaped wherever an escape can occur, so a shown name maps back to one entry.
        const std::string name = escapeDecodedName(decodeExfatName(units), kAmbiguousName);
        // The first set refuses names that differ only by case, the second those that look alike
        // once decoded and escaped.
        if (!taken.insert(upcased).second || !shown.insert(name).second) throw ToolError(kAmbiguousName);

        fs::ImageFile file;
        file.path = root ? name : parentPath + "/" + name;
        file.size = core::loadLe64(stream + 24);
        file.directory = (core::loadLe16(e + 4) & 0x10) != 0;
        file.identity = core::loadLe32(stream + 20);
        file.fatDate = core::loadLe16(e + 14);
        file.fatTime = core::loadLe16(e + 12);
        file.fatAttributes = e[4];
        file.validLength = core::loadLe64(stream + 8);
        file.contiguous = (stream[1] & 2) != 0;
        checkStreamLengths(file, geometry);
        // Tested before the push, so exactly `kMaxDirectoryEntries` files are still accepted.
        if (entries.size() >= kMaxDirectoryEntries) throw ToolError("directory exceeds entry limit");
        entries.push_back(std::move(file));
        at += setBytes;
    }
    return entries;
}

}  // namespace ovl::fs::exfat
