// Reed-Solomon encoding of one PAR2 set: recovery slice j = sum over input slices i of
// c_i^j × D_i (c_i the base constants). The work is cut into jobs over a tile of the slice bytes
// (a column) and a block of recovery slices, so that the block's tile of every recovery slice
// stays in the core's cache while all input slices are folded into it, a few at a time.
//
// Input tiles are converted to the backend's layout only when they are used, so the input is
// never held twice. For large inputs a column's tiles are converted once into a shared buffer
// (a few columns' worth, reused in turn) by jobs of their own, and the column's encoding jobs
// read them from there; smaller inputs convert the tiles inside each encoding job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::par2 {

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
    std::size_t jobCount() const { return static_cast<std::size_t>(columns_) * jobsPerColumn_; }
    // Runs one job on the thread the context names. Jobs must be started in increasing order
    // (as Par2Workers hands them out): a job may wait for jobs before it.
    void runJob(std::size_t job, Par2JobContext& context);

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

    void prepareTile(std::uint8_t* tile, std::uint32_t slice, std::uint64_t x0, std::uint64_t width) const;
    void prepareColumnPart(std::uint32_t column, std::uint32_t part, Par2JobContext& context);
    void encodeBlock(std::uint32_t column, std::uint32_t block, Scratch& scratch, Par2JobContext& context);

    const Gf16Backend& backend_;
    const std::uint8_t* input_;
    std::uint64_t inputSize_;
    std::uint64_t sliceSize_;
    std::uint32_t inputSlices_;
    std::uint32_t recoveryCount_;
    std::uint8_t* regions_;
    std::uint64_t regionLength_;
    std::uint64_t columnBytes_ = 0;
    std::uint32_t columns_ = 0;
    std::uint32_t blockSlices_ = 0;
    std::uint32_t blocks_ = 0;
    unsigned group_ = 1;
    std::vector<std::uint16_t> constantLogs_;  // log of c_i for every input slice
    std::vector<Scratch> scratch_;

    // Shared prepared columns: column c uses buffer c mod the buffer count.
    std::vector<AlignedBuffer> columnBuffers_;
    std::uint32_t prepareParts_ = 0;      // preparing jobs per column (0: tiles prepared per job)
    std::uint32_t slicesPerPart_ = 0;
    std::uint32_t jobsPerColumn_ = 0;
    Par2JobSignal signal_;
    std::vector<std::uint32_t> partsPrepared_;  // per column, under signal_
    std::vector<std::uint32_t> blocksEncoded_;  // per column, under signal_
};

}  // namespace ovl::par2
