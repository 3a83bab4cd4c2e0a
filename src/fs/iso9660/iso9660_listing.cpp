// Directory listings of the ISO 9660 reader: records joined into entries (multi-extent files,
// Rock Ridge child links and relocations), their names, and path lookup.
#include <algorithm>
#include <set>
#include <string_view>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/text.h"
#include "fs/iso9660/iso9660_names.h"
#include "fs/iso9660/iso9660_reader.h"

namespace ovl::fs::iso9660 {

// The path stays empty, which makeImageFile takes as the sign to leave out the slash. The root is
// that of the naming tree chosen at opening.
fs::ImageFile Iso9660Reader::rootEntry() {
    fs::ImageFile root;
    root.directory = true;
    root.identity = root_.extent;
    root.size = root_.size;
    root.modifiedUnix = root_.modified;
    root.contiguous = true;
    return root;
}

// The first extent serves as identity. With the size it is the key by which layout() finds the
// pieces of a file that is not contiguous.
fs::ImageFile Iso9660Reader::makeImageFile(const IsoEntry& entry, const fs::ImageFile& parent) const {
    fs::ImageFile file;
    file.path = parent.path.empty() ? entry.name : parent.path + "/" + entry.name;
    file.size = entry.size;
    file.directory = entry.directory;
    file.identity = entry.firstExtent;
    file.modifiedUnix = entry.modified;
    file.unsupportedReason = entry.reason;
    file.dataless = entry.dataless;
    file.contiguous = entry.pieces.size() <= 1;
    return file;
}

// Appends one section and adds its length to the file size. A section past the readable end does
// not throw: the entry stays listed with a reason, and its allocation counts as unknown.
void Iso9660Reader::addPiece(IsoEntry& entry, std::uint32_t extent, std::uint32_t length) const {
    if (entry.pieces.size() >= kMaxFilePieces)
        throw ToolError("ISO 9660 multi-extent file exceeds the 10,000 piece limit");
    const std::uint64_t end = std::uint64_t{extent} * kSectorBytes + length;
    if (end > set_.readableLength) {
        if (entry.reason.empty()) {
            // With 1000 declared blocks and 500 captured, a file at sector 600 is beyond the
            // capture, while one that ends past sector 1000 is outside the volume itself.
            entry.reason = end > std::uint64_t{set_.volumeSpaceBlocks} * kSectorBytes
                               ? "ISO 9660 extent lies outside the volume space"
                               : "ISO 9660 extent lies beyond the end of the captured image";
        }
        entry.allocationKnown = false;
    }
    // Has to precede the push, since an empty list is what identifies the first section.
    if (entry.pieces.empty()) entry.firstExtent = extent;
    entry.pieces.push_back({extent, length});
    entry.size += length;
}

// Marks an entry the reader cannot extract without failing the listing. The first reason found is
// kept, and each section of a multi-extent file passes through here.
void Iso9660Reader::checkRecordFeatures(IsoEntry& entry, const IsoRecord& record) const {
    auto refuse = [&](const char* reason) {
        entry.allocationKnown = false;
        if (entry.reason.empty()) entry.reason = reason;
    };
    if (record.bytes[1] != 0) refuse("ISO 9660 extended attribute records are not supported");
    if (record.bytes[26] != 0 || record.bytes[27] != 0) refuse("ISO 9660 interleaved file is not supported");
    if (set_.volumeSetSize >= 2 && core::loadLe16(record.bytes + 28) != set_.volumeSequenceNumber) {
        refuse("ISO 9660 multi-volume set member is not supported");
    }
}

// A child link gives just a location, so the size is taken from the directory's own record at the
// start of that sector. That record must have the one-byte identifier 0, the directory flag and an
// extent equal to the location.
std::uint32_t Iso9660Reader::childLinkSize(std::uint32_t location) {
    const std::uint64_t at = std::uint64_t{location} * kSectorBytes;
    if (at + kSectorBytes > set_.readableLength) throw ToolError("Rock Ridge child link lies outside the volume");
    const std::vector<std::uint8_t> sector = volume_.read(at, kSectorBytes);
    const std::uint8_t* r = sector.data();
    if (r[0] <= kRecordHeaderBytes || r[32] != 1 || r[33] != 0 || (r[25] & kFlagDirectory) == 0 ||
        core::loadLe32(r + 2) != location) {
        throw ToolError("Rock Ridge child link does not reference a directory");
    }
    const std::uint32_t size = core::loadLe32(r + 10);
    if (size == 0 || size > kMaxDirectoryBytes || at + size > set_.readableLength) {
        throw ToolError("Rock Ridge relocated directory has an invalid extent");
    }
    return size;
}

// Builds entries in one pass over the records. `open` is the entry in progress, and `pending` says
// that its last record announced a further section. The sink, when given, receives the
// continuation areas of the directory's own and parent records.
std::vector<IsoEntry> Iso9660Reader::listEntries(const fs::ImageFile& directory,
                                                 std::vector<IsoPiece>* continuationSink) {
    if (!directory.directory) throw ToolError("ISO 9660 path is not a directory");
    if (!directory.unsupportedReason.empty()) throw ToolError(directory.unsupportedReason);
    if (directory.identity > 0xFFFFFFFFull) throw ToolError("invalid ISO 9660 directory identity");
    const std::vector<std::uint8_t> bytes = readDirectoryExtent(directory.identity, directory.size, "directory");
    const bool rockRidge = namingTree_ == kNamingRockRidge;
    // One allowance for the whole directory: each parse takes it by reference, so it is not
    // renewed per record.
    std::uint64_t budget = kDirectoryContinuationBudget;
    std::vector<IsoEntry> entries;
    std::set<std::string> keys;
    IsoEntry open;
    // A view into the record bytes, so `bytes` must outlive the loop.
    std::string_view firstIdentifier;
    bool pending = false;

    auto parseFrom = [&](const IsoRecord& record, std::size_t offset, RockRidgeInfo& info) {
        // An area no longer than the offset holds nothing to parse; the test also keeps the
        // subtraction from wrapping.
        if (record.systemUseLength > offset) {
            parseSystemUse(record.systemUse + offset, record.systemUseLength - offset, info, budget);
        }
    };
    auto finish = [&] {
        pending = false;
        // Hidden entries are dropped here rather than at their first record, because their later
        // sections must still be matched and consumed.
        if (open.hidden) return;
        // Plain names that differ in case alone collide, such as README.TXT and readme.txt; in the
        // Rock Ridge and Joliet trees they are separate names.
        const std::string key = namingTree_ == kNamingPlain ? core::lowerAscii(open.name) : open.name;
        if (!keys.insert(key).second) throw ToolError("duplicate ISO 9660 name in one directory: " + open.name);
        entries.push_back(std::move(open));
    };

    forEachIsoRecord(bytes, [&](const IsoRecord& record) {
        const std::string_view identifier(reinterpret_cast<const char*>(record.identifier()), record.identifierLength);
        // Tested before anything else: once a section is announced, the very next record must
        // continue the same file.
        if (pending) {
            if (record.selfOrParent() || identifier != firstIdentifier ||
                ((record.flags & kFlagDirectory) != 0) != open.directory) {
                throw ToolError("ISO 9660 multi-extent file pieces do not match");
            }
            checkRecordFeatures(open, record);
            // Later sections contribute their continuation areas here; name and time stay those of
            // the first record.
            if (rockRidge) {
                RockRidgeInfo info;
                parseFrom(record, suspSkip_, info);
                open.continuationAreas.insert(open.continuationAreas.end(), info.continuationAreas.begin(),
                                              info.continuationAreas.end());
            }
            addPiece(open, record.extent, record.dataLength);
            if ((record.flags & kFlagMultiExtent) == 0) finish();
            return;
        }
        if (record.selfOrParent()) {
            if (continuationSink != nullptr && rockRidge) {
                // The primary root's own record starts its entries at the offset found at opening;
                // other records use the skip count declared there.
                const bool primaryRootItself =
                    record.identifier()[0] == 0 && directory.identity == set_.primaryRoot.extent;
                RockRidgeInfo info;
                parseFrom(record, primaryRootItself ? rootSuspOffset_ : suspSkip_, info);
                continuationSink->insert(continuationSink->end(), info.continuationAreas.begin(),
                                         info.continuationAreas.end());
            }
            return;
        }
        open = IsoEntry{};
        firstIdentifier = identifier;
        open.flags = record.flags;
        open.directory = (record.flags & kFlagDirectory) != 0;
        open.hidden = (record.flags & kFlagAssociated) != 0;
        open.modified = isoShortTime(record.bytes + 18);
        checkRecordFeatures(open, record);
        RockRidgeInfo info;
        if (rockRidge) {
            parseFrom(record, suspSkip_, info);
            open.continuationAreas = info.continuationAreas;
            // A relocated directory is shown where its child link stands, not at the place where
            // it is stored.
            if (info.relocated) open.hidden = true;
        }
        // Hidden entries get no name, so an identifier that cannot be represented does not fail
        // the listing for them. A Rock Ridge name takes precedence over the identifier.
        if (!open.hidden) {
            open.name = info.hasName ? safeIsoName(info.name, true, "Rock Ridge")
                                     : isoIdentifierName(record.identifier(), record.identifierLength, open.directory,
                                                         namingTree_ == kNamingJoliet);
        }
        if (info.hasModified) open.modified = info.modified;
        const bool multiExtent = (record.flags & kFlagMultiExtent) != 0;
        if (open.directory && multiExtent) {
            throw ToolError("ISO 9660 directory recorded in multiple extents is not supported");
        }
        if (info.childLink) {
            if (multiExtent) throw ToolError("Rock Ridge child link cannot be a multi-extent record");
            // The link record is replaced by the directory it points to, whose bounds
            // childLinkSize has checked, so addPiece is skipped. For a hidden entry the target is
            // not read.
            if (!open.hidden) {
                open.directory = true;
                open.size = childLinkSize(info.childLinkLocation);
                open.firstExtent = info.childLinkLocation;
                open.pieces = {{info.childLinkLocation, static_cast<std::uint32_t>(open.size)}};
            }
            finish();
            return;
        }
        // An earlier reason stands. Special files keep a known allocation, whereas sparse ones
        // clear it, which makes allocatedRanges give up.
        if (!open.directory && open.reason.empty()) {
            if (info.special) {
                open.reason = "Rock Ridge symbolic links and special files are not extracted";
                open.dataless = true;
            } else if (info.sparse) {
                open.reason = "Rock Ridge sparse files are not supported";
                open.allocationKnown = false;
            }
        }
        addPiece(open, record.extent, record.dataLength);
        if (multiExtent) {
            pending = true;
        } else {
            finish();
        }
    });
    if (pending) throw ToolError("ISO 9660 multi-extent file is not terminated");
    // Reached after the whole directory has parsed, so a listing that throws leaves the cache as
    // it was.
    registerMultiExtentFiles(entries);
    return entries;
}

// Remembers the pieces of multi-extent files for layout(), since an ImageFile has no room for
// them. New files are counted first, so that the limits are tested before anything is stored.
void Iso9660Reader::registerMultiExtentFiles(const std::vector<IsoEntry>& entries) {
    std::size_t newFiles = 0;
    std::size_t newPieces = 0;
    for (const IsoEntry& entry : entries) {
        if (entry.pieces.size() >= 2 && !multiExtentLayouts_.contains({entry.firstExtent, entry.size})) {
            ++newFiles;
            newPieces += entry.pieces.size();
        }
    }
    if (newFiles > kMaxMultiExtentFiles || newPieces > kMaxMultiExtentPieces) {
        throw ToolError("ISO 9660 directory exceeds the 10,000 multi-extent file or 1,000,000 piece limit");
    }
    // Room is made by dropping everything instead of choosing victims; layout() lists a directory
    // again when it misses an entry.
    if (multiExtentLayouts_.size() + newFiles > kMaxMultiExtentFiles ||
        multiExtentPieces_ + newPieces > kMaxMultiExtentPieces) {
        multiExtentLayouts_.clear();
        multiExtentPieces_ = 0;
    }
    for (const IsoEntry& entry : entries) {
        if (entry.pieces.size() < 2) continue;
        const auto [stored, added] = multiExtentLayouts_.try_emplace({entry.firstExtent, entry.size}, entry.pieces);
        if (added) {
            multiExtentPieces_ += entry.pieces.size();
        } else if (stored->second != entry.pieces) {
            throw ToolError("ISO 9660 files share an extent with different layouts");
        }
    }
}

// Callers also depend on the side effect: listing registers the layouts that layout() looks up.
std::vector<fs::ImageFile> Iso9660Reader::list(const fs::ImageFile& directory) {
    std::vector<fs::ImageFile> files;
    for (const IsoEntry& entry : listEntries(directory, nullptr)) files.push_back(makeImageFile(entry, directory));
    return files;
}

// The hint is about spelling because listed names are escaped and may lack the version found on
// the disc.
std::string Iso9660Reader::pathNotFound(const std::string&, const std::string& prefix) {
    return "ISO 9660 path not found; use the spelling returned by browse: " + prefix;
}

std::string Iso9660Reader::pathTooDeep() { return "ISO 9660 path is too deep"; }

}  // namespace ovl::fs::iso9660
