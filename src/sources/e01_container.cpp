/*
 * Opens a segmented E01 disk image and serves its decoded bytes by logical offset. The constructor
 * walks the sections of each segment in order, checks checksums, links and geometry, and records
 * one EwfTableRecord per chunk table; it fails unless the tables cover exactly the chunks the
 * volume section declares. Afterwards readPayload splits a request into chunks and loadChunk
 * finds, reads and decodes the one needed. One segment file, one table and one chunk stay cached,
 * and each cache index is reset before its content is replaced.
 */
#include "sources/e01_container.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/tool_error.h"
#include "core/adler32.h"
#include "core/byte_order.h"
#include "core/inflate.h"
#include "core/paths.h"
#include "platform/folder_boundary.h"
#include "platform/path_resolution.h"

namespace ovl::sources {
namespace {

constexpr std::uint8_t kSignature[8] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};
constexpr std::uint32_t kMaxSegments = 1024;
// Caps the work of opening a set, however many tiny sections its segments contain.
constexpr std::uint32_t kSectionBudget = 65536;  // for all segments together
constexpr std::uint64_t kDescriptorSize = 76;
constexpr std::uint64_t kVolumeSectionSize = 1128;  // descriptor and 1052 bytes of data
constexpr std::uint64_t kVolumeDataSize = 1052;
constexpr std::uint32_t kMaxTableEntries = 65534;
constexpr std::uint64_t kChunkSlack = 65536;  // how much an encoded chunk may exceed its size
constexpr std::uint64_t kMaxChunkSize = 16777216;
constexpr std::uint64_t kMaxChunkCount = 67108864;
constexpr std::uint64_t kMaxErrors = 100000;
// The top bit of a table entry marks a compressed chunk and the other 31 bits are an offset from
// the table's base: 0x80000400 is a compressed chunk at base + 0x400.
constexpr std::uint32_t kCompressedBit = 0x80000000;
constexpr std::uint32_t kOffsetMask = 0x7FFFFFFF;

// The descriptors of these sections are still checked by walkSegment, but their contents are not
// read, so stored hashes are not compared with the data. A type that is neither handled nor listed
// here is refused.
bool isSkippedSection(const std::string& type) {
    return type == "header" || type == "header2" || type == "xheader" || type == "hash" || type == "xhash" ||
           type == "digest" || type == "session";
}

char segmentLetter(std::uint32_t index, bool upper) { return static_cast<char>((upper ? 'A' : 'a') + index); }

// Sorted by offset; regions that overlap or touch are merged.
std::vector<BadRegion> mergeRegions(std::vector<BadRegion> regions) {
    std::sort(regions.begin(), regions.end(),
              [](const BadRegion& a, const BadRegion& b) { return a.offset < b.offset; });
    std::vector<BadRegion> merged;
    for (const BadRegion& r : regions) {
        // Regions {0, 1024} and {1024, 512} touch and become {0, 1536}. Taking the larger end
        // keeps a region that lies inside the previous one from shortening it. The sums cannot
        // wrap, because addAcquisitionErrors admits only regions inside the logical disk.
        if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
            BadRegion& last = merged.back();
            last.length = std::max(last.offset + last.length, r.offset + r.length) - last.offset;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

}  // namespace

std::uint32_t ewfAdler32(const std::uint8_t* bytes, std::size_t length) { return core::adler32(bytes, length); }

// Segments 2 to 99 get two digits, later ones two letters, and the first letter moves on after 676
// names. From .E01, segment 99 is .E99, 100 is .EAA, 126 is .EBA, 775 is .EZZ and 776 is .FAA. The
// case of the first extension is kept. Segment 1 is returned before the extension check.
std::filesystem::path ewfSegmentPath(const std::filesystem::path& first, std::uint32_t n) {
    if (n == 1) return first;
    const std::string extension = first.extension().string();
    requireContainer(extension == ".E01" || extension == ".e01", "segmented E01 import must start with the .E01 file");
    const char c = extension[1];
    const bool upper = c == 'E';
    std::string replaced = ".";
    if (n <= 99) {
        replaced += c;
        replaced += static_cast<char>('0' + n / 10);
        replaced += static_cast<char>('0' + n % 10);
    } else {
        const std::uint32_t k = n - 100;
        replaced += static_cast<char>(c + k / 676);
        replaced += segmentLetter(k / 26 % 26, upper);
        replaced += segmentLetter(k % 26, upper);
    }
    std::filesystem::path path = first;
    path.replace_extension(replaced);
    return path;
}

std::vector<std::uint8_t> readEwfTable(ContainerFile& file, std::uint64_t offset, std::uint32_t expectedCount) {
    // The 24-byte header is checked first, because its count decides how much the second read asks
    // for. The result holds the header, 4 bytes per entry and a 4-byte checksum, so 3 entries make
    // 40 bytes.
    const std::vector<std::uint8_t> header = file.readExact(offset, 24);
    requireContainer(ewfAdler32(header.data(), 20) == core::loadLe32(&header[20]),
                     "E01 table header checksum mismatch");
    const std::uint32_t count = core::loadLe32(&header[0]);
    // An expected count of 0 accepts any count in range, as on the first walk. loadChunk passes
    // the recorded count, so a table that has since changed length is refused.
    requireContainer(count >= 1 && count <= kMaxTableEntries && (expectedCount == 0 || count == expectedCount),
                     "E01 table count outside supported bounds or changed");
    const std::uint64_t entriesBytes = std::uint64_t(count) * 4;
    std::vector<std::uint8_t> table = file.readExact(offset, 24 + entriesBytes + 4);
    requireContainer(ewfAdler32(&table[24], entriesBytes) == core::loadLe32(&table[24 + entriesBytes]),
                     "E01 table offsets checksum mismatch");
    return table;
}

std::vector<std::uint8_t> inflateEwfChunk(const std::vector<std::uint8_t>& compressed, std::uint64_t decodedSize) {
    // Only a ToolError gets the chunk prefix; other exceptions, such as running out of memory,
    // pass through unchanged.
    try {
        return core::inflateZlibExact(compressed.data(), compressed.size(), decodedSize);
    } catch (const ToolError& e) {
        throw ToolError(std::string("E01 chunk: ") + e.what());
    }
}

// The base class is initialised before the members, so the segment opener is called for the first
// file before it is moved into segments_.
Ewf::Ewf(const std::filesystem::path& path, ContainerSegments segments)
    : Container(segments(1, path)), segments_(std::move(segments)) {
    const std::filesystem::path folder = platform::weaklyCanonicalPath(path).parent_path();
    sectionBudget_ = kSectionBudget;
    bool done = false;
    // The first segment is the file the set was found in, open already.
    walkSegment(1, path, done);
    for (std::uint32_t n = 2; n <= kMaxSegments && !done; ++n) {
        const std::filesystem::path segment = ewfSegmentPath(path, n);
        platform::FileStatus status;
        const int error = platform::fileStatusFollowingLinks(segment, status);
        if (error != 0) {
            throw std::filesystem::filesystem_error("status", segment, std::error_code(error, std::generic_category()));
        }
        if (status.kind != platform::FileStatus::Kind::regular) {
            throwContainerError("missing E01 segment " + core::pathToUtf8(segment.filename()));
        }
        // Both sides are resolved paths, so a segment that is a link to a file in another folder
        // is refused even though its name fits the sequence.
        requireContainer(platform::weaklyCanonicalPath(segment).parent_path() == folder,
                         "E01 segment resolves outside source folder");
        walkSegment(n, segment, done);
    }
    // Reaching the segment limit without a "done" section also ends here, since done is then still
    // false. Requiring the exact chunk total means a set with a missing table is refused on
    // opening, not at a later read.
    requireContainer(done && chunksSoFar_ == chunkCount_ && !volume_.empty(),
                     "incomplete E01 segment set or chunk coverage");
    acquisitionErrors_ = mergeRegions(std::move(errorsFound_));
    errorsFound_.clear();
}

// Checks one segment from its header to its terminal section, feeding volume, table and error
// sections to the methods below. It sets done only for a "done" section; "next" leaves it false,
// so the constructor goes on to the following file.
void Ewf::walkSegment(std::uint32_t number, const std::filesystem::path& path, bool& done) {
    ContainerFile file = segments_(number, path);
    const auto fileSize = static_cast<std::uint64_t>(file.size());
    const std::vector<std::uint8_t> header = file.readExact(0, 13);
    // The number stored in the header must equal the segment's place in the sequence, so renamed
    // or swapped files are caught.
    requireContainer(std::memcmp(header.data(), kSignature, 8) == 0 && header[8] == 1 &&
                         core::loadLe16(&header[9]) == number && core::loadLe16(&header[11]) == 0,
                     "invalid E01 segment header or sequence");
    // Segments are added in order, so segment n is at index n - 1, which loadChunk relies on when
    // it reopens a file.
    segmentPaths_.push_back(path);

    // These flags enforce the order sectors, table, table2. They are local, so a group cannot
    // continue in the next segment.
    bool sectorsOpen = false;
    bool awaitingMirror = false;
    std::uint64_t sectorsStart = 0, sectorsEnd = 0;
    std::vector<std::uint8_t> keptTable;
    std::uint64_t w = 13;
    for (;;) {
        requireContainer(sectionBudget_ > 0, "E01 section traversal limit reached");
        --sectionBudget_;
        const std::vector<std::uint8_t> descriptor = file.readExact(w, kDescriptorSize);
        requireContainer(ewfAdler32(descriptor.data(), 72) == core::loadLe32(&descriptor[72]),
                         "E01 section descriptor checksum mismatch");
        // The type is turned into a string up to its first zero byte; without one in these 16
        // bytes the string would run on into the link field.
        requireContainer(std::memchr(descriptor.data(), 0, 16) != nullptr, "unterminated E01 section type");
        const std::string type(reinterpret_cast<const char*>(descriptor.data()));
        const std::uint64_t next = core::loadLe64(&descriptor[16]);
        const std::uint64_t size = core::loadLe64(&descriptor[24]);
        const std::uint64_t data = w + kDescriptorSize;

        // A terminal section links to itself and its descriptor ends the file. It has to be
        // handled before the general check below, which demands a link that moves forward.
        if (type == "done" || type == "next") {
            requireContainer(!awaitingMirror && !sectorsOpen && next == w && (size == 0 || size == kDescriptorSize) &&
                                 data == fileSize,
                             "invalid E01 terminal section");
            file.close();
            done = type == "done";
            return;
        }
        // The size is compared with the bytes left before it is added to w, so the sum cannot
        // wrap. Since the link must lead exactly to the end of this section, the walk only moves
        // forward.
        requireContainer(size >= kDescriptorSize && size <= fileSize - w && next == w + size && next > w,
                         "invalid E01 section size or forward link");
        requireContainer(!awaitingMirror || type == "table2", "missing E01 mirrored table");

        // Both types carry the same layout: the first one seen sets the geometry and later ones
        // are compared with it.
        if (type == "volume" || type == "data") {
            requireContainer(size == kVolumeSectionSize, "unsupported E01 volume section layout");
            applyVolume(file.readExact(data, kVolumeDataSize));
        } else if (type == "sectors") {
            requireContainer(!volume_.empty() && !sectorsOpen && size > kDescriptorSize,
                             "invalid E01 sectors section ordering");
            sectorsOpen = true;
            sectorsStart = data;
            sectorsEnd = next;
        } else if (type == "table") {
            requireContainer(sectorsOpen && !volume_.empty(), "E01 table has no preceding sectors");
            keptTable = addTable(file, data, size, number, sectorsStart, sectorsEnd);
            sectorsOpen = false;
            awaitingMirror = true;
        } else if (type == "table2") {
            // The sizes are compared first, so the mirror is read only when its length equals that
            // of the kept table.
            bool agrees = awaitingMirror && size == kDescriptorSize + keptTable.size();
            if (agrees) agrees = file.readExact(data, size - kDescriptorSize) == keptTable;
            requireContainer(agrees, "E01 mirrored table disagrees");
            awaitingMirror = false;
        } else if (type == "error2") {
            addAcquisitionErrors(file, data, size);
        } else if (!isSkippedSection(type)) {
            throwContainerError("unsupported E01 section type");
        }
        w = next;
    }
}

std::vector<std::uint8_t> Ewf::addTable(ContainerFile& file, std::uint64_t data, std::uint64_t size,
                                        std::uint32_t segment, std::uint64_t sectorsStart, std::uint64_t sectorsEnd) {
    // Passing 0 accepts the count found in the file, because nothing has been recorded for this
    // table yet.
    std::vector<std::uint8_t> table = readEwfTable(file, data, 0);
    const std::uint32_t count = core::loadLe32(&table[0]);
    const std::uint64_t base = core::loadLe64(&table[8]);
    // Taking the smaller value first keeps the unsigned subtraction from wrapping. With 100 chunks
    // declared and 90 already covered, this table may hold at most 10.
    requireContainer(
        size == kDescriptorSize + table.size() && count <= chunkCount_ - std::min(chunkCount_, chunksSoFar_),
        "E01 table size or total chunk count mismatch");
    std::uint64_t previous = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t offset = core::loadLe32(&table[24 + std::size_t(k) * 4]) & kOffsetMask;
        requireContainer(offset <= UINT64_MAX - base, "E01 chunk offset overflow");
        const std::uint64_t at = base + offset;
        // Tables store only where chunks start; a chunk's length is the distance to the next
        // start. The starts must therefore strictly increase and stay inside the sectors section.
        requireContainer(at >= sectorsStart && at < sectorsEnd && (k == 0 || at > previous),
                         "E01 chunk offsets outside sectors or not increasing");
        if (k > 0) {
            requireContainer(at - previous <= chunkSize_ + kChunkSlack, "E01 encoded chunk exceeds size budget");
        }
        previous = at;
    }
    // The last chunk has no following entry, so it runs to the end of the sectors section and gets
    // its size check here.
    requireContainer(sectorsEnd - previous <= chunkSize_ + kChunkSlack, "E01 last encoded chunk exceeds size budget");
    EwfTableRecord record;
    // Each table holds at least one chunk, so firstChunk strictly increases along tables_, the
    // order loadChunk's binary search depends on.
    record.firstChunk = chunksSoFar_;
    record.baseOffset = base;
    record.tableOffset = data;
    record.sectorsStart = sectorsStart;
    record.sectorsEnd = sectorsEnd;
    record.entryCount = count;
    record.segmentIndex = segment - 1;
    tables_.push_back(record);
    chunksSoFar_ += count;
    return table;
}

void Ewf::addAcquisitionErrors(ContainerFile& file, std::uint64_t data, std::uint64_t size) {
    // The fixed part is 600 bytes: a 76-byte descriptor, 520 bytes before the entries and a 4-byte
    // checksum. Each entry adds 8, so two entries make 616 and the limit of 100000 adds 800000.
    // Checking this first bounds the read that follows.
    requireContainer(size >= 600 && size - 600 < 800001, "E01 acquisition-error table exceeds limit");
    const std::vector<std::uint8_t> errors = file.readExact(data, size - kDescriptorSize);
    const std::uint32_t count = core::loadLe32(&errors[0]);
    const std::uint64_t entriesBytes = std::uint64_t(count) * 8;
    requireContainer(count <= kMaxErrors && size == 600 + entriesBytes &&
                         ewfAdler32(errors.data(), 516) == core::loadLe32(&errors[516]) &&
                         ewfAdler32(&errors[520], entriesBytes) == core::loadLe32(&errors[520 + entriesBytes]),
                     "E01 acquisition-error table checksum or length mismatch");
    // The limit applies to the sum over the segments, not only to this section.
    requireContainer(errorsFound_.size() + count <= kMaxErrors, "E01 acquisition-error count exceeds limit");
    // Before a volume section has been accepted the factor is 0, so an entry would get length 0
    // and be refused below; only an empty table passes.
    const std::uint64_t bytesPerSector = volume_.empty() ? 0 : sectorSize_;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = &errors[520 + std::size_t(i) * 8];
        const std::uint64_t offset = core::loadLe32(entry) * bytesPerSector;
        const std::uint64_t length = core::loadLe32(entry + 4) * bytesPerSector;
        // Comparing the length with the space after the offset avoids a sum that could wrap.
        requireContainer(length != 0 && offset <= logicalSize_ && logicalSize_ - offset >= length,
                         "E01 acquisition-error region outside logical disk");
        errorsFound_.push_back({offset, length});
    }
}

void Ewf::applyVolume(const std::vector<std::uint8_t>& data) {
    requireContainer(data.size() == kVolumeDataSize && ewfAdler32(data.data(), 1048) == core::loadLe32(&data[1048]),
                     "unsupported or corrupt E01 volume/data section");
    if (!volume_.empty()) {
        // Bytes 4 to 23 hold the chunk count, chunk size, sector size and sector count, and 64 to
        // 79 the set identity. Other bytes may differ between segments.
        requireContainer(std::memcmp(&data[4], &volume_[4], 20) == 0 && std::memcmp(&data[64], &volume_[64], 16) == 0,
                         "E01 segments disagree about geometry or set identity");
        return;
    }
    const std::uint64_t chunks = core::loadLe32(&data[4]);
    const std::uint64_t sectorsPerChunk = core::loadLe32(&data[8]);
    const std::uint64_t bytesPerSector = core::loadLe32(&data[12]);
    const std::uint64_t sectorCount = core::loadLe64(&data[16]);
    // These limits come before the multiplications that depend on them: the last one guarantees
    // that sectorCount * bytesPerSector fits in 64 bits.
    requireContainer((bytesPerSector == 512 || bytesPerSector == 2048 || bytesPerSector == 4096) &&
                         sectorsPerChunk >= 1 && sectorsPerChunk <= 32768 &&
                         bytesPerSector * sectorsPerChunk <= kMaxChunkSize && sectorCount != 0 &&
                         sectorCount <= UINT64_MAX / bytesPerSector,
                     "unsupported E01 media geometry");
    logicalSize_ = sectorCount * bytesPerSector;
    sectorSize_ = static_cast<std::uint32_t>(bytesPerSector);
    chunkSize_ = bytesPerSector * sectorsPerChunk;
    // Rounds up without an addition that could wrap: 1000 sectors at 64 per chunk give 15 full
    // chunks and one of 40 sectors, so 16.
    const std::uint64_t needed = sectorCount / sectorsPerChunk + (sectorCount % sectorsPerChunk != 0 ? 1 : 0);
    requireContainer(chunks >= 1 && chunks <= kMaxChunkCount && chunks == needed,
                     "E01 chunk count disagrees with geometry or exceeds 64 million limit");
    chunkCount_ = chunks;
    // Stored last, because a non-empty volume_ tells the other methods that the geometry has been
    // accepted.
    volume_ = data;
}

void Ewf::loadChunk(std::uint64_t chunk) {
    // Finds the first table that starts after the chunk, then steps back one. With tables starting
    // at 0, 100 and 250, chunk 100 lands on the third and steps back to the second.
    auto it = std::upper_bound(tables_.begin(), tables_.end(), chunk,
                               [](std::uint64_t c, const EwfTableRecord& t) { return c < t.firstChunk; });
    requireContainer(it != tables_.begin(), "E01 chunk has no table");
    --it;
    const EwfTableRecord& table = *it;
    const auto tableIndex = static_cast<std::int64_t>(it - tables_.begin());
    requireContainer(chunk - table.firstChunk < table.entryCount, "E01 chunk outside table");

    if (table.segmentIndex != cachedSegment_) {
        // The index is invalidated before the file is opened, so a failed open leaves an empty
        // cache and not one that names the wrong segment. The table is read again from the newly
        // opened file.
        cachedSegment_ = 0xFFFFFFFF;
        cachedSegmentFile_.reset();
        cachedSegmentFile_ =
            std::make_unique<ContainerFile>(segments_(table.segmentIndex + 1, segmentPaths_[table.segmentIndex]));
        cachedSegment_ = table.segmentIndex;
        cachedTableIndex_ = -1;
    }
    if (tableIndex != cachedTableIndex_) {
        cachedTableIndex_ = -1;
        cachedTable_ = readEwfTable(*cachedSegmentFile_, table.tableOffset, table.entryCount);
        cachedTableIndex_ = tableIndex;
    }

    const std::uint64_t k = chunk - table.firstChunk;
    const std::uint32_t entry = core::loadLe32(&cachedTable_[24 + static_cast<std::size_t>(k) * 4]);
    // The file may have changed since it was opened: every bound is checked again.
    const std::uint64_t base = table.baseOffset;
    const std::uint64_t startOffset = entry & kOffsetMask;
    const std::uint64_t endOffset =
        k + 1 < table.entryCount ? core::loadLe32(&cachedTable_[24 + static_cast<std::size_t>(k + 1) * 4]) & kOffsetMask
                                 : 0;
    requireContainer(startOffset <= UINT64_MAX - base && endOffset <= UINT64_MAX - base,
                     "E01 chunk range changed or exceeds limits");
    const std::uint64_t start = base + startOffset;
    // The next entry's start ends this chunk; the last entry of a table ends with the sectors
    // section instead. An entry's compressed bit has been masked off in both offsets.
    const std::uint64_t end = k + 1 < table.entryCount ? base + endOffset : table.sectorsEnd;
    requireContainer(start >= table.sectorsStart && start < end && end <= table.sectorsEnd &&
                         end - start <= chunkSize_ + kChunkSlack,
                     "E01 chunk range changed or exceeds limits");
    std::vector<std::uint8_t> bytes = cachedSegmentFile_->readExact(start, end - start);

    // The last chunk may be short. For a 512000-byte disk with 32768-byte chunks, chunk 15 starts
    // at 491520 and must decode to 20480 bytes.
    const std::uint64_t expected = std::min(chunkSize_, logicalSize_ - chunk * chunkSize_);
    // Reset before cachedChunk_ is replaced, so if decoding throws, a later read cannot mistake
    // its contents for a valid chunk.
    cachedChunkIndex_ = -1;
    if ((entry & kCompressedBit) != 0) {
        cachedChunk_ = inflateEwfChunk(bytes, expected);
    } else {
        // An uncompressed chunk is stored with a 4-byte checksum behind its data. The size is
        // tested first, so the checksum is read only when it is there, and is then cut off.
        requireContainer(bytes.size() == expected + 4 && ewfAdler32(bytes.data(), static_cast<std::size_t>(expected)) ==
                                                             core::loadLe32(&bytes[static_cast<std::size_t>(expected)]),
                         "E01 uncompressed chunk size or checksum mismatch");
        bytes.resize(static_cast<std::size_t>(expected));
        cachedChunk_ = std::move(bytes);
    }
    cachedChunkIndex_ = static_cast<std::int64_t>(chunk);
}

// Serves a range piece by piece: with 32768-byte chunks, 2000 bytes from offset 32000 take 768
// from chunk 0 and 1232 from chunk 1. Small reads within one chunk decode it once, because the
// chunk stays cached between calls.
void Ewf::readPayload(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    while (length > 0) {
        const std::uint64_t chunk = offset / chunkSize_;
        const std::uint64_t within = offset % chunkSize_;
        const std::uint64_t n = std::min(chunkSize_ - within, length);
        if (static_cast<std::int64_t>(chunk) != cachedChunkIndex_) loadChunk(chunk);
        // The last chunk can be shorter than chunkSize_, so a range running past the end of the
        // disk is stopped here before the copy.
        requireContainer(cachedChunk_.size() >= within + n, "E01 partial chunk range exceeds data");
        std::memcpy(buffer, cachedChunk_.data() + within, static_cast<std::size_t>(n));
        offset += n;
        buffer += n;
        length -= n;
    }
}

}  // namespace ovl::sources
