/*
 * Opens an NTFS volume and builds in memory what listings and layouts later look up. The
 * constructor follows a strict order: the file table's run list comes first, as other records are
 * read through it, then the bitmaps and the case table, then readFileTable, and then
 * buildChildren, which needs the finished records. One set of budgets is shared by the parsing
 * steps, so limits count over the whole volume and not per record. A failure at any step throws
 * and no reader is created.
 */
#include "fs/ntfs/ntfs_reader.h"

#include <algorithm>
#include <utility>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/control.h"
#include "fs/filesystem_registry.h"
#include "fs/ntfs/ntfs_file_record.h"

namespace ovl::fs::ntfs {

namespace {

constexpr std::uint32_t kMinVolumeInformation = 12;

// Bit 10 is bit 2 of byte 1. A bit past the end of the bitmap reads as clear, so it counts as not
// allocated.
bool bitSet(const std::vector<std::uint8_t>& bitmap, std::uint64_t bit) {
    return bit / 8 < bitmap.size() && (bitmap[bit / 8] >> (bit % 8) & 1) != 0;
}

}  // namespace

// A volume too short for a boot sector is simply no match, returned as an empty string, because
// probing must not fail on other filesystems.
std::string probeNtfs(const fs::VolumeSource& volume) {
    if (volume.length() < kBootSectorBytes) return {};
    return hasNtfsIdentifier(volume.read(0, kBootSectorBytes)) ? "NTFS" : "";
}

std::unique_ptr<fs::FilesystemReader> createNtfsReader(image::ImageSource& image, volumes::ImageVolume volume) {
    return std::make_unique<NtfsReader>(image, std::move(volume));
}

fs::FilesystemDriver ntfsDriver() { return {{"NTFS"}, kOutsideVolume, probeNtfs, createNtfsReader, false}; }

NtfsReader::NtfsReader(image::ImageSource& image, volumes::ImageVolume volume)
    : volume_(image, volume, kOutsideVolume) {
    geometry_ = parseNtfsBootSector(volume_.read(0, kBootSectorBytes), volume_.length());

    // The file table's own record, read where the boot sector says, describes where the table lies.
    std::vector<std::uint8_t> raw = volume_.read(geometry_.mftCluster * geometry_.clusterSize, geometry_.recordSize);
    // The fix-up changes the sector tails, so it works on a copy; raw keeps the bytes as stored
    // for the comparison further down.
    std::vector<std::uint8_t> first = raw;
    applyUpdateSequence(first, geometry_.recordSize);
    const std::vector<NtfsAttribute> mftAttributes = parseAttributes(first, budgets_);
    mft_ = systemStream(mftAttributes, kAttributeData);
    // These checks let later code treat any record number below recordCount_ as a whole,
    // initialized record.
    if (!mft_.nonResident || mft_.dataSize > kMaxMftBytes || mft_.dataSize % geometry_.recordSize != 0 ||
        mft_.dataSize != mft_.initializedSize || mft_.dataSize / geometry_.recordSize < kMinRecordCount ||
        mft_.dataSize / geometry_.recordSize > kMaxRecordCount) {
        throw ToolError("NTFS MFT exceeds reader limits or is incomplete");
    }
    recordCount_ = mft_.dataSize / geometry_.recordSize;
    // Reads record 0 again through its own run list. If the bytes differ from those at the boot
    // sector's address, the run list does not lead to this table and nothing read through it would
    // hold.
    if (readMetadataStream(mft_, 0, geometry_.recordSize) != raw) throw ToolError("NTFS MFT bootstrap mapping differs");

    const NtfsStream mftBitmapStream = systemStream(mftAttributes, kAttributeBitmap);
    // Rounds up to whole bytes: 1001 records need 126 bytes.
    if (mftBitmapStream.dataSize < (recordCount_ + 7) / 8 || mftBitmapStream.dataSize > kMaxMftBitmapBytes) {
        throw ToolError("invalid NTFS MFT bitmap size");
    }
    const std::vector<std::uint8_t> mftBitmap = readMetadataStream(mftBitmapStream, 0, mftBitmapStream.dataSize);
    // The records read by number below must be marked in use first, or leftovers of a deleted
    // record could be taken for system data.
    for (const std::uint32_t system : {kMftRecord, kVolumeRecord, kRootRecord, kBitmapRecord, kUpcaseRecord}) {
        if (!bitSet(mftBitmap, system)) throw ToolError("NTFS system record not allocated");
    }

    bool versionAccepted = false;
    for (const NtfsAttribute& attribute : readFileRecord(kVolumeRecord)) {
        if (attribute.type != kAttributeVolumeInformation) continue;
        const std::vector<std::uint8_t> value = residentValue(attribute);
        // Bytes 8 and 9 are the major and minor version; the size test comes first so that both
        // exist. A record without this attribute leaves the flag false and is refused.
        versionAccepted = value.size() >= kMinVolumeInformation && value[8] == 3 && (value[9] == 0 || value[9] == 1);
    }
    if (!versionAccepted) throw ToolError("only NTFS 3.0 and 3.1 are supported");

    const NtfsStream bitmapStream = systemStream(readFileRecord(kBitmapRecord), kAttributeData);
    if (bitmapStream.dataSize < (geometry_.totalClusters + 7) / 8 || bitmapStream.dataSize > kMaxClusterBitmapBytes) {
        throw ToolError("NTFS allocation bitmap exceeds reader limits");
    }
    // Has to be filled before the allocation check below, which is why the four system streams are
    // checked only after they have been read. The bitmap's own clusters are checked against the
    // bitmap too.
    clusterBitmap_ = readMetadataStream(bitmapStream, 0, bitmapStream.dataSize);

    const NtfsStream upcaseStream = systemStream(readFileRecord(kUpcaseRecord), kAttributeData);
    if (upcaseStream.dataSize != kUpcaseBytes) throw ToolError("invalid NTFS up-case table size");
    const std::vector<std::uint8_t> upcaseBytes = readMetadataStream(upcaseStream, 0, kUpcaseBytes);

    for (const NtfsStream* stream :
         {static_cast<const NtfsStream*>(&mft_), &mftBitmapStream, &bitmapStream, &upcaseStream}) {
        checkSystemStreamAllocated(*stream);
    }

    upcase_.resize(kUpcaseEntries);
    for (std::size_t u = 0; u < kUpcaseEntries; ++u) upcase_[u] = core::loadLe16(upcaseBytes.data() + 2 * u);
    for (std::uint16_t u = 0; u < 128; ++u) {
        // 'a' (97) must map to 65, and ASCII characters that are not lower-case letters must map
        // to themselves. A damaged table is caught here, before readFileTable hands it to the
        // record parser.
        const std::uint16_t expected = u >= 'a' && u <= 'z' ? static_cast<std::uint16_t>(u - 32) : u;
        if (upcase_[u] != expected) throw ToolError("invalid NTFS ASCII case mapping");
    }

    readFileTable(mftBitmap);
    // An extension record is not stored in records_, so this also refuses a root that is not a
    // base record.
    const auto root = records_.find(kRootRecord);
    if (root == records_.end() || !root->second.directory) throw ToolError("invalid NTFS root directory");
    buildChildren();
}

// Returns exactly the bytes asked for or throws. It does not fill in zeros, because metadata made
// up of zeros could pass for real content.
std::vector<std::uint8_t> NtfsReader::readMetadataStream(const NtfsStream& stream, std::uint64_t offset,
                                                         std::uint64_t length) {
    // The second test subtracts only after the first has shown that offset fits, so the sum in the
    // third cannot overflow.
    if (offset > stream.dataSize || length > stream.dataSize - offset || offset + length > stream.initializedSize) {
        throw ToolError("uninitialized NTFS metadata");
    }
    if (!stream.nonResident) {
        return {stream.residentBytes.begin() + static_cast<std::ptrdiff_t>(offset),
                stream.residentBytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(length);
    for (const NtfsRun& run : stream.runs) {
        const std::uint64_t wanted = offset + bytes.size();
        if (bytes.size() == length) break;
        // Skips runs that do not hold the next byte. For 4000 bytes from offset 5000 with runs of
        // 4096, the first run is skipped, the second gives 3192 bytes from 904 on, and the third
        // gives the last 808.
        if (wanted < run.fileOffset || wanted - run.fileOffset >= run.length) continue;
        if (run.sparse) throw ToolError("sparse NTFS metadata is not supported");
        const std::uint64_t inside = wanted - run.fileOffset;
        const std::uint64_t covered = std::min(run.length - inside, length - bytes.size());
        // Long runs are read in pieces, so a single image read stays within kMaxMetadataPiece.
        for (std::uint64_t done = 0; done < covered;) {
            const std::uint64_t piece = std::min(kMaxMetadataPiece, covered - done);
            const std::vector<std::uint8_t> part = volume_.read(run.volumeOffset + inside + done, piece);
            bytes.insert(bytes.end(), part.begin(), part.end());
            done += piece;
        }
    }
    // Reached when the runs end early or leave a hole in the requested range.
    if (bytes.size() < length) throw ToolError("incomplete NTFS metadata mapping");
    return bytes;
}

// Usable only once mft_ is set, since the record's place comes from the file table's run list. The
// attributes own copies of their bytes, so the record can be moved out afterwards.
std::vector<NtfsAttribute> NtfsReader::readFileRecord(std::uint64_t number, std::vector<std::uint8_t>* fixed) {
    std::vector<std::uint8_t> record = readMetadataStream(mft_, number * geometry_.recordSize, geometry_.recordSize);
    applyUpdateSequence(record, geometry_.recordSize);
    std::vector<NtfsAttribute> attributes = parseAttributes(record, budgets_);
    if (fixed != nullptr) *fixed = std::move(record);
    return attributes;
}

// Finds the one unnamed attribute of the given type. A second match is refused, because using just
// one part would cut the stream short.
NtfsStream NtfsReader::systemStream(const std::vector<NtfsAttribute>& attributes, std::uint32_t type) {
    const NtfsAttribute* found = nullptr;
    for (const NtfsAttribute& attribute : attributes) {
        // An attribute list means that parts of the file may lie in other records, so it is
        // refused even when the wanted stream has already been found.
        if (attribute.type == kAttributeList) throw ToolError("external NTFS system attributes are not supported");
        if (attribute.type != type || attribute.named) continue;
        if (found != nullptr) throw ToolError("split NTFS system stream is not supported");
        found = &attribute;
    }
    if (found == nullptr) throw ToolError("missing NTFS system stream");
    return decodeRunList(*found, geometry_.clusterSize, geometry_.totalClusters, budgets_);
}

bool NtfsReader::clusterAllocated(std::uint64_t cluster) const { return bitSet(clusterBitmap_, cluster); }

void NtfsReader::checkSystemStreamAllocated(const NtfsStream& stream) const {
    if (!stream.nonResident) return;
    for (const NtfsRun& run : stream.runs) {
        // Clusters wholly past the data size hold no stream bytes and are not checked. With 5000
        // bytes of data in 4096-byte clusters, the first two clusters are.
        if (run.fileOffset >= stream.dataSize) break;
        if (run.sparse) throw ToolError("sparse NTFS system stream");
        const std::uint64_t below = std::min(run.length, stream.dataSize - run.fileOffset);
        for (std::uint64_t inside = 0; inside < below; inside += geometry_.clusterSize) {
            if (!clusterAllocated((run.volumeOffset + inside) / geometry_.clusterSize)) {
                throw ToolError("NTFS system metadata references an unallocated cluster");
            }
        }
    }
}

// The context points at members of this reader, so it must not outlive the reader.
NtfsRecordContext NtfsReader::recordContext() {
    return {geometry_.clusterSize, geometry_.totalClusters, &upcase_, &budgets_};
}

// Parses the records marked in use and stores the base records by number. References from
// extension records are checked at the end, because a base may come later in the table than its
// extension.
void NtfsReader::readFileTable(const std::vector<std::uint8_t>& mftBitmap) {
    const NtfsRecordContext context = recordContext();
    std::vector<std::uint64_t> extensionBases;
    const std::uint64_t recordsPerPiece = std::max<std::uint64_t>(1, kMaxMetadataPiece / geometry_.recordSize);
    for (std::uint64_t j = 0; j < recordCount_;) {
        if (!bitSet(mftBitmap, j)) {
            ++j;
            continue;
        }
        // Consecutive in-use records are read together: one image read per piece, not per record.
        std::uint64_t span = 1;
        while (span < recordsPerPiece && j + span < recordCount_ && bitSet(mftBitmap, j + span)) ++span;
        // With bits 24, 25 and 27 set, this reads 24 and 25 together; 27 starts a new piece.
        const std::vector<std::uint8_t> piece =
            readMetadataStream(mft_, j * geometry_.recordSize, span * geometry_.recordSize);
        // j moves along with k, also when an extension record is skipped, so the outer loop
        // resumes right after the span.
        for (std::uint64_t k = 0; k < span; ++k, ++j) {
            core::throwIfCancelledAtInterval("reading NTFS file table");
            std::vector<std::uint8_t> record(
                piece.begin() + static_cast<std::ptrdiff_t>(k * geometry_.recordSize),
                piece.begin() + static_cast<std::ptrdiff_t>((k + 1) * geometry_.recordSize));
            applyUpdateSequence(record, geometry_.recordSize);
            const std::vector<NtfsAttribute> attributes = parseAttributes(record, budgets_);
            NtfsEntry entry = parseFileRecord(record, attributes, j == kRootRecord || j >= kFirstUserRecord, context);
            // Counted before extension records are dropped and over the whole table, so many small
            // resident files together still meet the limit.
            residentBytes_ += entry.unnamedStream.residentBytes.size();
            for (const auto& [name, stream] : entry.namedStreams) residentBytes_ += stream.residentBytes.size();
            if (residentBytes_ > kMaxResidentBytes) throw ToolError("NTFS resident data exceeds reader memory limit");
            if (entry.extension) {
                extensionBases.push_back(entry.baseReference);
                continue;
            }
            // Without a name the file could not be placed in a folder and would silently be absent
            // from listings, so opening fails instead. Reserved records are exempt, as they are
            // not listed.
            if (j >= kFirstUserRecord && entry.names.empty()) {
                throw ToolError(
                    "allocated NTFS user record has no base-record filename; external names are not supported");
            }
            records_.emplace(static_cast<std::uint32_t>(j), std::move(entry));
        }
    }
    for (const std::uint64_t reference : extensionBases) {
        const std::uint64_t base = reference & kRecordNumberMask;
        if (base >= recordCount_) throw ToolError("NTFS extension references invalid base record");
        const auto found = records_.find(static_cast<std::uint32_t>(base));
        // The base must be a stored base record, must announce an attribute list, and must still
        // have the sequence number kept in the top 16 bits of the reference.
        if (found == records_.end() || !found->second.hasAttributeList || found->second.sequence != (reference >> 48)) {
            throw ToolError("stale or inconsistent NTFS extension reference");
        }
    }
}

// Groups names by parent record number, starting past the reserved records. A file with links in
// two folders is entered under both. The parent's sequence number is left for list() to check, so
// a stale link fails the listing of that folder and not the opening of the volume.
void NtfsReader::buildChildren() {
    for (auto it = records_.lower_bound(kFirstUserRecord); it != records_.end(); ++it) {
        const std::vector<NtfsName>& names = it->second.names;
        for (const NtfsName& name : names) {
            const std::uint64_t parent = name.parentReference & kRecordNumberMask;
            if (parent >= recordCount_) throw ToolError("NTFS parent outside file table");
            // A short name beside a long one under the same parent is the same link, listed once.
            if (name.nameSpace == kDosNamespace && std::any_of(names.begin(), names.end(), [&](const NtfsName& other) {
                    // The whole reference is compared, sequence number included. A short name with
                    // no such partner is kept, since it is then the link's only name.
                    return other.nameSpace != kDosNamespace && other.parentReference == name.parentReference;
                })) {
                continue;
            }
            children_[static_cast<std::uint32_t>(parent)].push_back(
                {it->first, name.parentReference, name.name, name.nameSpace});
        }
    }
}

}  // namespace ovl::fs::ntfs
