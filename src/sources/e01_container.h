// The E01 container: an EWF1 segment set (name.E01, name.E02, ...) holding the chunks of one
// logical disk, each stored with an Adler-32 or zlib-compressed, and the acquisition errors
// the imaging tool recorded. All integers are little-endian.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sources/container.h"

namespace ovl::sources {

// One table section: the chunks it lists and where their bytes lie.
struct EwfTableRecord {
    std::uint64_t firstChunk = 0;    // number of the table's first chunk
    std::uint64_t baseOffset = 0;    // from the table header
    std::uint64_t tableOffset = 0;   // file offset of the table section's data
    std::uint64_t sectorsStart = 0;  // data of the sectors section before the table
    std::uint64_t sectorsEnd = 0;    // exclusive
    std::uint32_t entryCount = 0;
    std::uint32_t segmentIndex = 0;
};

class Ewf final : public Container {
public:
    // Walks and validates every segment and section of the set that starts with `path`, each
    // segment reached through `segments` (by default opened by its path); throws ToolError
    // "image container: " + text.
    explicit Ewf(const std::filesystem::path& path, ContainerSegments segments = segmentsByPath());

    void readPayload(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) override;
    std::string formatName() const override { return "e01"; }

private:
    void walkSegment(std::uint32_t number, const std::filesystem::path& segment, bool& done);
    // Validates a table section's data against the sectors section before it and records it;
    // returns the table, which the mirrored table2 section after it must repeat.
    std::vector<std::uint8_t> addTable(ContainerFile& file, std::uint64_t data, std::uint64_t size,
                                       std::uint32_t segment, std::uint64_t sectorsStart, std::uint64_t sectorsEnd);
    // Validates an error2 section's data and records its regions of the logical disk.
    void addAcquisitionErrors(ContainerFile& file, std::uint64_t data, std::uint64_t size);
    void applyVolume(const std::vector<std::uint8_t>& data);
    void loadChunk(std::uint64_t chunk);

    ContainerSegments segments_;
    std::vector<std::filesystem::path> segmentPaths_;
    std::vector<EwfTableRecord> tables_;
    std::uint64_t chunkSize_ = 0;
    std::uint64_t chunkCount_ = 0;
    std::vector<std::uint8_t> volume_;  // data of the first volume (or data) section
    std::vector<std::uint8_t> cachedTable_;
    std::vector<std::uint8_t> cachedChunk_;
    std::int64_t cachedTableIndex_ = -1;
    std::int64_t cachedChunkIndex_ = -1;
    std::uint32_t cachedSegment_ = 0xFFFFFFFF;
    std::unique_ptr<ContainerFile> cachedSegmentFile_;

    // Construction state.
    std::uint64_t chunksSoFar_ = 0;
    std::uint32_t sectionBudget_ = 0;
    std::vector<BadRegion> errorsFound_;
};

// The path of segment n (1-based) of the set whose first segment is `first`: .E01 ... .E99,
// then .EAA ... .EZZ, .FAA ...; lower case after a .e01 first segment.
std::filesystem::path ewfSegmentPath(const std::filesystem::path& first, std::uint32_t n);

// The data of the table section at `offset` with both checksums verified; expectedCount 0
// accepts any count.
std::vector<std::uint8_t> readEwfTable(ContainerFile& file, std::uint64_t offset, std::uint32_t expectedCount);

std::uint32_t ewfAdler32(const std::uint8_t* bytes, std::size_t length);

// Decodes a compressed chunk to exactly decodedSize bytes; a decoding fault becomes ToolError
// "E01 chunk: " + its message.
std::vector<std::uint8_t> inflateEwfChunk(const std::vector<std::uint8_t>& compressed, std::uint64_t decodedSize);

}  // namespace ovl::sources
