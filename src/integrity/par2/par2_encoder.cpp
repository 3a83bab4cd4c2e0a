#include "integrity/par2/par2_encoder.h"

#include <algorithm>
#include <cstring>

#include "integrity/par2/gf16.h"

namespace ovl::par2 {
namespace {

// Shared prepared columns are used when this many fit in a sixteenth of the input.
constexpr std::uint32_t kColumnBuffers = 3;
constexpr std::uint64_t kMinColumnBytes = 2048;
constexpr std::uint64_t kPreparePartBytes = 2u << 20;  // tiles prepared per job
constexpr unsigned kBlocksPerThreadForSharing = 4;

}  // namespace

Par2RecoveryEncoder::Par2RecoveryEncoder(const Gf16Backend& backend, const std::uint8_t* input, std::uint64_t inputSize,
                                         std::uint64_t sliceSize, std::uint32_t recoveryCount, std::uint8_t* regions,
                                         unsigned threads, const Par2EncodeTuning& tuning)
    : backend_(backend),
      input_(input),
      inputSize_(inputSize),
      sliceSize_(sliceSize),
      inputSlices_(static_cast<std::uint32_t>((inputSize + sliceSize - 1) / sliceSize)),
      recoveryCount_(recoveryCount),
      regions_(regions),
      regionLength_(regionLengthFor(backend, sliceSize)) {
    const std::uint64_t granule = backend.granule;
    columnBytes_ = std::max<std::uint64_t>(granule, tuning.columnBytes / granule * granule);
    columnBytes_ = std::min(columnBytes_, regionLength_);
    columns_ = static_cast<std::uint32_t>((regionLength_ + columnBytes_ - 1) / columnBytes_);
    blockSlices_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tuning.blockBytes / columnBytes_, 1, recoveryCount));
    blocks_ = (recoveryCount + blockSlices_ - 1) / blockSlices_;
    group_ = std::clamp<unsigned>(tuning.sourcesPerGroup, 1, 64);

    // Every block of a column needs all of its tiles: prepare them once per column when the
    // buffers stay small beside the input, there are columns enough to take turns, and each
    // column has blocks enough to keep every thread busy while the next one is prepared (with
    // few blocks, waiting for the preparation costs more than preparing tiles in each job).
    const std::uint64_t columnBuffer = static_cast<std::uint64_t>(inputSlices_) * columnBytes_;
    if (blocks_ >= kBlocksPerThreadForSharing * std::max(threads, 1u) && columns_ > kColumnBuffers &&
        columnBytes_ >= kMinColumnBytes && kColumnBuffers * columnBuffer <= inputSize / 16) {
        slicesPerPart_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kPreparePartBytes / columnBytes_));
        prepareParts_ = (inputSlices_ + slicesPerPart_ - 1) / slicesPerPart_;
        for (std::uint32_t b = 0; b < kColumnBuffers; ++b) columnBuffers_.emplace_back(columnBuffer);
        partsPrepared_.assign(columns_, 0);
        blocksEncoded_.assign(columns_, 0);
    }
    jobsPerColumn_ = prepareParts_ + blocks_;

    const Gf16Tables& tables = gf16Tables();
    constantLogs_.resize(inputSlices_);
    for (std::uint32_t i = 0; i < inputSlices_; ++i) constantLogs_[i] = tables.log[par2Constant(i)];

    scratch_.resize(std::max(threads, 1u));
}

void Par2RecoveryEncoder::prepareTile(std::uint8_t* tile, std::uint32_t slice, std::uint64_t x0, std::uint64_t width) const {
    const std::uint64_t sliceStart = static_cast<std::uint64_t>(slice) * sliceSize_;
    const std::uint64_t sliceBytes = std::min(sliceSize_, inputSize_ - sliceStart);
    const std::uint64_t valid = sliceBytes > x0 ? std::min(width, sliceBytes - x0) : 0;
    std::uint64_t written = 0;
    if (valid > 0) {
        backend_.prepare(tile, input_ + sliceStart + x0, valid);
        written = backend_.roundUp(valid);
    }
    if (written < width) std::memset(tile + written, 0, static_cast<std::size_t>(width - written));
}

void Par2RecoveryEncoder::runJob(std::size_t job, Par2JobContext& context) {
    const auto column = static_cast<std::uint32_t>(job / jobsPerColumn_);
    const auto step = static_cast<std::uint32_t>(job % jobsPerColumn_);
    if (step < prepareParts_) {
        prepareColumnPart(column, step, context);
        return;
    }
    Scratch& scratch = scratch_[context.thread()];
    if (scratch.destinations.empty()) {
        if (prepareParts_ == 0) scratch.prepared = AlignedBuffer(static_cast<std::uint64_t>(group_) * columnBytes_);
        scratch.sources.resize(group_);
        scratch.destinations.resize(blockSlices_);
        scratch.coefficients.resize(static_cast<std::size_t>(group_) * blockSlices_);
    }
    encodeBlock(column, step - prepareParts_, scratch, context);
}

void Par2RecoveryEncoder::prepareColumnPart(std::uint32_t column, std::uint32_t part, Par2JobContext& context) {
    // The buffer is free once every block of the column that used it before is encoded.
    if (column >= kColumnBuffers) {
        const std::uint32_t previous = column - kColumnBuffers;
        signal_.waitUntil(context, [&] { return blocksEncoded_[previous] == blocks_; });
    }
    std::uint8_t* buffer = columnBuffers_[column % kColumnBuffers].data();
    const std::uint64_t x0 = static_cast<std::uint64_t>(column) * columnBytes_;
    const std::uint64_t width = std::min(columnBytes_, regionLength_ - x0);
    const std::uint32_t first = part * slicesPerPart_;
    const std::uint32_t last = std::min(inputSlices_, first + slicesPerPart_);
    for (std::uint32_t i = first; i < last; ++i) prepareTile(buffer + static_cast<std::uint64_t>(i) * columnBytes_, i, x0, width);
    signal_.update([&] { ++partsPrepared_[column]; });
}

void Par2RecoveryEncoder::encodeBlock(std::uint32_t column, std::uint32_t block, Scratch& scratch,
                                      Par2JobContext& context) {
    const std::uint8_t* shared = nullptr;
    if (prepareParts_ > 0) {
        signal_.waitUntil(context, [&] { return partsPrepared_[column] == prepareParts_; });
        shared = columnBuffers_[column % kColumnBuffers].data();
    }
    const std::uint64_t x0 = static_cast<std::uint64_t>(column) * columnBytes_;
    const std::uint64_t width = std::min(columnBytes_, regionLength_ - x0);
    const std::uint32_t j0 = block * blockSlices_;
    const std::uint32_t rows = std::min(blockSlices_, recoveryCount_ - j0);
    for (std::uint32_t d = 0; d < rows; ++d) {
        scratch.destinations[d] = regions_ + static_cast<std::uint64_t>(j0 + d) * regionLength_ + x0;
    }

    const Gf16Tables& tables = gf16Tables();
    for (std::uint32_t i0 = 0; i0 < inputSlices_; i0 += group_) {
        const unsigned count = std::min<std::uint32_t>(group_, inputSlices_ - i0);
        for (unsigned s = 0; s < count; ++s) {
            if (shared != nullptr) {
                scratch.sources[s] = shared + static_cast<std::uint64_t>(i0 + s) * columnBytes_;
            } else {
                std::uint8_t* tile = scratch.prepared.data() + static_cast<std::uint64_t>(s) * columnBytes_;
                prepareTile(tile, i0 + s, x0, width);
                scratch.sources[s] = tile;
            }
            // c_i^j for j = j0 .. j0 + rows - 1, stepping the exponent's logarithm.
            const std::uint32_t logC = constantLogs_[i0 + s];
            std::uint32_t e = static_cast<std::uint32_t>((static_cast<std::uint64_t>(logC) * j0) % kGf16Order);
            for (std::uint32_t d = 0; d < rows; ++d) {
                scratch.coefficients[static_cast<std::size_t>(d) * count + s] = backend_.expandedConstant(tables.exp[e]);
                e += logC;
                if (e >= kGf16Order) e -= kGf16Order;
            }
        }
        backend_.multiplyAddMany(scratch.destinations.data(), rows, scratch.sources.data(), count,
                                 scratch.coefficients.data(), width);
    }
    if (prepareParts_ > 0) signal_.update([&] { ++blocksEncoded_[column]; });
}

}  // namespace ovl::par2
