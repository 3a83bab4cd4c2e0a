// Reed-Solomon encoding of one stripe of a PAR2 set: recovery slice j = sum over input slices i
// of c_i^j × D_i (c_i the base constants), for one range of bytes within the slices. The work is
// cut into jobs over a tile of the stripe (a column) and a block of recovery slices, so that the
// block's tile of every recovery slice stays in the core's cache while all input slices are
// folded into it, a few at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::integrity::par2 {

struct Par2EncodeTuning {
    std::uint64_t columnBytes = 8192;       // width of a tile of each slice
    std::uint64_t blockBytes = 256 * 1024;  // recovery tiles kept in cache per job
    unsigned sourcesPerGroup = 16;          // input slices folded in per kernel call
};

// One stripe: `length` bytes (a multiple of the granule) of every input slice, already in the
// backend's layout, slice i at input + i × stride; the recovery slices firstExponent ..
// firstExponent + recoveryCount - 1 are made at recovery + d × stride, in the backend's layout.
struct Par2EncodeStripe {
    const std::uint8_t* input = nullptr;
    std::uint8_t* recovery = nullptr;
    std::uint64_t stride = 0;
    std::uint64_t length = 0;
    std::uint32_t firstExponent = 0;
    std::uint32_t recoveryCount = 0;
};

class Par2RecoveryEncoder {
public:
    // For `inputSlices` input slices and stripes of at most `maxRecovery` recovery slices, run on
    // up to `threads` threads.
    Par2RecoveryEncoder(const Gf16Backend& backend, std::uint32_t inputSlices, std::uint32_t maxRecovery,
                        unsigned threads, const Par2EncodeTuning& tuning = {});

    std::uint32_t inputSlices() const { return static_cast<std::uint32_t>(constantLogs_.size()); }
    std::size_t jobCount(const Par2EncodeStripe& stripe) const;
    // Runs one job of the stripe on the thread the context names: it overwrites its tiles of the
    // recovery slices (they need not be zero). Jobs of one or several stripes may run at once.
    void runJob(const Par2EncodeStripe& stripe, std::size_t job, const Par2JobContext& context);

private:
    struct Scratch {
        std::vector<const std::uint8_t*> sources;
        std::vector<std::uint8_t*> destinations;
        std::vector<const std::uint8_t*> coefficients;
    };

    std::uint64_t columnBytesFor(const Par2EncodeStripe& stripe) const;
    std::uint32_t blockSlicesFor(const Par2EncodeStripe& stripe) const;

    const Gf16Backend& backend_;
    std::uint64_t columnBytes_ = 0;
    std::uint64_t blockBytes_ = 0;
    unsigned group_ = 1;
    std::vector<std::uint16_t> constantLogs_;  // log of c_i for every input slice
    std::vector<Scratch> scratch_;
};

}  // namespace ovl::integrity::par2
