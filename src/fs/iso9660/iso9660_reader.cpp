/*
 * Recognises an ISO 9660 volume, opens it and settles which set of names to serve. The constructor
 * reads the descriptor set first, because its readable length bounds the directory reads that
 * follow. It then starts from the primary root and searches it for Rock Ridge data, switching to
 * the Joliet root if none is found and that tree exists. The naming tree, the root and the system
 * use offsets fixed here steer later listings.
 */
#include "fs/iso9660/iso9660_reader.h"

#include <algorithm>
#include <utility>

#include "base/tool_error.h"
#include "core/control.h"
#include "fs/filesystem_registry.h"

namespace ovl::fs::iso9660 {
namespace {

constexpr std::size_t kXaFieldBytes = 14;
constexpr std::size_t kSpEntryBytes = 7;

// Reads seven bytes, so callers check the length first. The last two are the fixed check bytes of
// the SP entry.
bool isSpEntry(const std::uint8_t* e) {
    return e[0] == 'S' && e[1] == 'P' && e[2] == kSpEntryBytes && e[3] == 1 && e[4] == 0xBE && e[5] == 0xEF;
}

}  // namespace

// The length test comes first so that the seven-byte read lies inside the volume. An empty result
// means no match.
std::string probeIso9660(const fs::VolumeSource& volume) {
    if (volume.length() < kMinVolumeBytes) return {};
    const std::vector<std::uint8_t> start = volume.read(kFirstDescriptorOffset, 7);
    return isPrimaryDescriptorStart(start.data()) ? "ISO 9660" : "";
}

std::unique_ptr<fs::FilesystemReader> createIso9660Reader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<Iso9660Reader>(image, std::move(volume));
}

fs::FilesystemDriver iso9660Driver() { return {{"ISO 9660"}, kOutsideVolume, probeIso9660, createIso9660Reader, true}; }

Iso9660Reader::Iso9660Reader(image::ImageSource& image, volumes::ImageVolume volume)
    : volume_(image, volume, kOutsideVolume) {
    set_ = readIsoDescriptorSet(
        [this](std::uint64_t offset, std::uint64_t length) { return volume_.read(offset, length); }, volume_.length());
    root_ = set_.primaryRoot;
    chooseNamingTree();
}

std::vector<std::uint8_t> Iso9660Reader::readDirectoryExtent(std::uint64_t extent, std::uint64_t size,
                                                             const std::string& label) {
    if (size == 0 || size > kMaxDirectoryBytes)
        throw ToolError("ISO 9660 " + label + " has an empty or oversized extent");
    // Comparing the extent with a quotient first keeps the 64-bit multiplication after it from
    // overflowing.
    if (extent > set_.readableLength / kSectorBytes || extent * kSectorBytes + size > set_.readableLength) {
        throw ToolError("ISO 9660 " + label + " lies outside the volume");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    // Reading in pieces gives a cancel request a chance to take effect within a large directory.
    for (std::uint64_t done = 0; done < size;) {
        core::throwIfCancelledAtInterval("reading ISO 9660 directory");
        const std::uint64_t piece = std::min(kDirectoryReadPiece, size - done);
        const std::vector<std::uint8_t> part = volume_.read(extent * kSectorBytes + done, piece);
        bytes.insert(bytes.end(), part.begin(), part.end());
        done += piece;
    }
    return bytes;
}

// Supplies the volume's bounds and reader to the free function of the same name, which this member
// hides unless it is qualified.
void Iso9660Reader::parseSystemUse(const std::uint8_t* area, std::size_t length, RockRidgeInfo& info,
                                   std::uint64_t& budget) {
    iso9660::parseSystemUse(area, length, info, budget, set_.readableLength,
                            [this](std::uint64_t offset, std::uint64_t count) { return volume_.read(offset, count); });
}

// Rock Ridge is preferred to Joliet, and plain names are the last resort. The primary root's first
// record tells whether system use entries are present at all; the records after it may still
// supply the Rock Ridge evidence.
void Iso9660Reader::chooseNamingTree() {
    const std::vector<std::uint8_t> bytes = readDirectoryExtent(root_.extent, root_.size, "root directory");
    std::uint64_t budget = kDirectoryContinuationBudget;
    bool first = true;
    bool rockRidge = false;
    forEachIsoRecord(bytes, [&](const IsoRecord& record) {
        if (first) {
            first = false;
            if (record.identifierLength != 1 || record.identifier()[0] != 0 || (record.flags & kFlagDirectory) == 0) {
                throw ToolError("ISO 9660 root directory does not begin with its own record");
            }
            const std::uint8_t* area = record.systemUse;
            const std::size_t length = record.systemUseLength;
            std::size_t offset = 0;
            if (length >= kSpEntryBytes && isSpEntry(area)) {
                // The SP entry stands either at the start of the area or behind a 14-byte XA
                // field. The second case needs 14 + 7 = 21 bytes, hence the test for more than 20.
                hasSusp_ = true;
            } else if (length > 20 && area[6] == 'X' && area[7] == 'A' && isSpEntry(area + kXaFieldBytes)) {
                hasSusp_ = true;
                offset = kXaFieldBytes;
            }
            if (!hasSusp_) return;
            rootSuspOffset_ = static_cast<std::uint8_t>(offset);
            // The last byte of the SP entry says how many bytes to skip in other records. This
            // first record is parsed from the SP entry itself.
            suspSkip_ = area[offset + 6];
            RockRidgeInfo info;
            parseSystemUse(area + offset, length - offset, info, budget);
            rockRidge = info.er || info.rockRidge;
            return;
        }
        // Stops parsing once Rock Ridge is found, and passes over areas too short to hold anything
        // after the skipped bytes.
        if (!hasSusp_ || rockRidge || record.systemUseLength <= suspSkip_) return;
        RockRidgeInfo info;
        parseSystemUse(record.systemUse + suspSkip_, record.systemUseLength - suspSkip_, info, budget);
        rockRidge = info.er || info.rockRidge;
    });
    if (hasSusp_ && rockRidge) {
        namingTree_ = kNamingRockRidge;
    } else if (set_.hasJoliet) {
        namingTree_ = kNamingJoliet;
        // Changing the root moves listings to the other tree. It has to come after the scan, which
        // needs the primary root.
        root_ = set_.jolietRoot;
    }
}

std::string Iso9660Reader::filesystemName() {
    if (namingTree_ == kNamingJoliet) return "ISO 9660 (Joliet)";
    if (namingTree_ == kNamingRockRidge) return "ISO 9660 (Rock Ridge)";
    return "ISO 9660";
}

std::string Iso9660Reader::browseNote() {
    std::string note;
    if (namingTree_ == kNamingRockRidge) {
        note = set_.hasJoliet ? "Serving Rock Ridge names; the Joliet tree of this disc is not shown."
                              : "Serving Rock Ridge names from the ISO 9660 directory tree.";
        note += " Rock Ridge names are byte strings; bytes outside ASCII are shown as %HH.";
    } else if (namingTree_ == kNamingJoliet) {
        note = "Serving Joliet names; the plain ISO 9660 tree of this disc is not shown.";
    } else {
        note = "Serving plain ISO 9660 names; this disc carries no Joliet or Rock Ridge names.";
    }
    if (set_.truncated) {
        note += " The volume declares " + std::to_string(set_.volumeSpaceBlocks) + " sectors but the capture holds " +
                std::to_string(volume_.length() / kSectorBytes) +
                "; entries past its end are listed but not extracted.";
    }
    return note;
}

}  // namespace ovl::fs::iso9660
