// Reed-Solomon encoding of one PAR2 set: recovery slice j = sum over input slices i of
// c_i^j × D_i (c_i the base constants). The work is cut into jobs over a tile of the slice bytes
// (a column) and a block of recovery slices, so that the block's tile of every recovery slice
// stays in the core's cache while all input slices are folded into it, a few at a time. Each
// input tile is converted to the backend's layout only when it is used, so the input is never
// held twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16_backend.h"

namespace ovl {

struct Par2EncodeTuning {
    std::uint64_t columnBytes = 8192;        // width of a tile of each slice
    std::uint64_t blockBytes = 256 * 1024;   // recovery tiles kept in cache per job
    unsigned sourcesPerGroup = 16;           // input slices folded in per kernel call
};

class Par2RecoveryEncoder {
public:
    // `input` holds `inputSize` bytes cut into slices of `sliceSize` (the last one short and
    // read as zero-padded). Recovery slice j (exponent j, j < recoveryCount) is accumulated in
    // regions + j × regionLength() in the backend's layout; the regions must be zero on entry.
    Par2RecoveryEncoder(const Gf16Backend& backend, const std::uint8_t* input, std::uint64_t inputSize,
                        std::uint64_t sliceSize, std::uint32_t recoveryCount, std::uint8_t* regions, unsigned threads,
                        const Par2EncodeTuning& tuning = {});

    std::uint64_t regionLength() const { return regionLength_; }
    std::uint32_t inputSlices() const { return inputSlices_; }
    std::size_t jobCount() const { return static_cast<std::size_t>(columns_) * blocks_; }
    // Runs one job; `thread` (below the thread count given) selects the scratch space.
    void runJob(std::size_t job, unsigned thread);

    // The bytes of region j as plain words (after finish), without the padding up to the granule.
    static std::uint64_t regionLengthFor(const Gf16Backend& backend, std::uint64_t sliceSize) {
        return backend.roundUp(sliceSize);
    }

private:
    struct Scratch {
        AlignedBuffer prepared;
        std::vector<const std::uint8_t*> sources;
        std::vector<std::uint8_t*> destinations;
        std::vector<const std::uint8_t*> coefficients;
    };

    const Gf16Backend& backend_;
    const std::uint8_t* input_;
    std::uint64_t inputSize_;
    std::uint64_t sliceSize_;
    std::uint32_t inputSlices_;
    std::uint32_t recoveryCount_;
    std::uint8_t* regions_;
    std::uint64_t regionLength_;
    std::uint64_t columnBytes_;
    std::uint32_t columns_;
    std::uint32_t blockSlices_;
    std::uint32_t blocks_;
    unsigned group_;
    std::vector<std::uint16_t> constantLogs_;  // log of c_i for every input slice
    std::vector<Scratch> scratch_;
};

}  // namespace ovl
