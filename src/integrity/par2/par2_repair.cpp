#include "integrity/par2/par2_repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "base/tool_error.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/md5.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_memory_budget.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::integrity::par2 {
namespace {

constexpr unsigned kSourcesPerGroup = 16;
constexpr std::uint64_t kScratchBudget = 8u << 20;  // per thread at most: the tiles of all k equations
constexpr std::uint64_t kMaxTileWidth = 16384;
constexpr std::uint64_t kMinPiece = 64u << 10;  // bytes assembled, hashed and written per job
constexpr std::uint64_t kMaxPiece = 8u << 20;
constexpr std::uint64_t kReadJobBytes = 8u << 20;  // stripe bytes read per job

struct RepairFile {
    Md5Digest fileId{};
    Par2FileCheck check;
    std::uint64_t firstSlice = 0;
    std::unique_ptr<Par2InputFile> input;     // when it exists
    std::unique_ptr<Par2OutputFile> output;   // when it is rewritten and its temporary was made
    std::unique_ptr<Par2InputFile> readBack;  // the temporary read back, after several passes
    std::exception_ptr outputFailure;         // why the temporary could not be made or written
    // Its bytes as repair sees them: the file cut or zero-extended to its described length.
    std::uint64_t presentLength() const { return std::min(check.actualLength, check.expectedLength); }
};

// A slice that takes part in the stripes: where its bytes are read from.
struct StripeSlice {
    const Par2InputFile* input = nullptr;
    std::uint64_t offset = 0;     // of the slice's first byte in the input
    std::uint64_t available = 0;  // bytes of the slice there; the rest reads as zeros
    std::uint16_t logConstant = 0;
};

// Where a rebuilt slice belongs.
struct Target {
    std::size_t file = 0;
    std::uint64_t offset = 0;  // in the file
    std::uint64_t length = 0;  // bytes of the slice within the described length
};

// Inverts the k × k matrix by Gauss-Jordan elimination (first nonzero pivot at or below the
// diagonal). False when it is singular.
bool invertMatrix(std::vector<std::uint16_t>& a, std::vector<std::uint16_t>& inverse, std::size_t k) {
    inverse.assign(k * k, 0);
    for (std::size_t i = 0; i < k; ++i) inverse[i * k + i] = 1;
    const Gf16Tables& tables = gf16Tables();
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t pivot = i;
        while (pivot < k && a[pivot * k + i] == 0) ++pivot;
        if (pivot == k) return false;
        if (pivot != i) {
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(pivot * k),
                             a.begin() + static_cast<std::ptrdiff_t>(pivot * k + k),
                             a.begin() + static_cast<std::ptrdiff_t>(i * k));
            std::swap_ranges(inverse.begin() + static_cast<std::ptrdiff_t>(pivot * k),
                             inverse.begin() + static_cast<std::ptrdiff_t>(pivot * k + k),
                             inverse.begin() + static_cast<std::ptrdiff_t>(i * k));
        }
        const std::uint16_t inv = gf16Inverse(a[i * k + i]);
        for (std::size_t j = 0; j < k; ++j) {
            a[i * k + j] = gf16Multiply(a[i * k + j], inv);
            inverse[i * k + j] = gf16Multiply(inverse[i * k + j], inv);
        }
        for (std::size_t l = 0; l < k; ++l) {
            const std::uint16_t f = a[l * k + i];
            if (l == i || f == 0) continue;
            const std::uint32_t logF = tables.log[f];
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint16_t x = a[i * k + j];
                if (x != 0) a[l * k + j] ^= tables.exp[logF + tables.log[x]];
                const std::uint16_t y = inverse[i * k + j];
                if (y != 0) inverse[l * k + j] ^= tables.exp[logF + tables.log[y]];
            }
        }
    }
    return true;
}

// `width` bytes of a slice in the backend's layout from the `valid` plain bytes at `bytes`
// (zeros beyond them).
void prepareTile(const Gf16Backend& backend, std::uint8_t* tile, const std::uint8_t* bytes, std::uint64_t valid,
                 std::uint64_t width) {
    std::uint64_t written = 0;
    if (valid > 0) {
        backend.prepare(tile, bytes, std::min(valid, width));
        written = backend.roundUp(std::min(valid, width));
    }
    if (written < width) std::memset(tile + written, 0, static_cast<std::size_t>(width - written));
}

// Bytes of a slice with `available` bytes that fall in the stripe from x0, `width` wide.
std::uint64_t validIn(std::uint64_t available, std::uint64_t x0, std::uint64_t width) {
    return available > x0 ? std::min(width, available - x0) : 0;
}

}  // namespace

Par2RepairPlan planPar2Repair(std::uint64_t budget, unsigned threads, std::uint64_t missing, std::uint64_t known,
                              std::uint64_t regionLength, std::uint64_t granule) {
    Par2RepairPlan plan;
    const std::uint64_t rows = 2 * missing + kSourcesPerGroup;
    const std::uint64_t perThread = std::min(budget / (8 * threads), kScratchBudget);
    plan.tileWidth = std::clamp<std::uint64_t>(perThread / rows / granule * granule, granule, kMaxTileWidth);
    plan.tileWidth = std::min(plan.tileWidth, regionLength);
    plan.pieceBytes = std::clamp<std::uint64_t>(budget / (16 * threads) / 4096 * 4096, kMinPiece, kMaxPiece);
    const std::uint64_t reserved =
        4 * missing * missing + threads * rows * plan.tileWidth + 2 * threads * plan.pieceBytes;
    const std::uint64_t left = budget > reserved ? budget - reserved : 0;
    const std::uint64_t slots = known + missing;
    if (slots * regionLength <= left) {
        plan.stripeWidth = regionLength;
    } else {
        // Beyond the budget only when not even the narrowest stripe fits.
        plan.stripeWidth = std::clamp<std::uint64_t>(left / slots / granule * granule, granule, regionLength);
    }
    plan.passes = (regionLength + plan.stripeWidth - 1) / plan.stripeWidth;
    return plan;
}

namespace {

// One repair of one set: the steps of repairPar2Set in order, sharing what each step finds.
class SetRepair {
public:
    SetRepair(const Par2Set& set, Par2Workers& workers, const std::function<void(double)>& progress)
        : set_(set), workers_(workers), progress_(progress), sliceSize_(set.main.sliceSize), tables_(gf16Tables()) {}

    Par2RepairResult run(const std::map<Md5Digest, std::uint64_t>& firsts, const std::filesystem::path& dataDirectory) {
        findDamage(firsts, dataDirectory);
        Par2RepairResult result;
        if (missing_.empty()) {
            result.success = true;
            result.message = "nothing to repair";
            return result;
        }
        if (!chooseRecoverySlices(result) || !invertRecoveryMatrix(result)) return result;
        locateSlices();
        rebuildMissingSlices();
        result.slicesRecovered = k_;
        if (progress_) progress_(1.0);
        if (onePass_) openTemporaries();
        const std::vector<Md5Digest> digests = hashRebuiltFiles();
        commitIfEveryHashMatches(digests, result);
        return result;
    }

private:
    // Each pass's scratch space of one thread: k right-hand tiles, k solution tiles, a group of
    // prepared tiles, and the pointers handed to the batch kernel.
    struct Scratch {
        AlignedBuffer tiles;
        std::vector<std::uint8_t*> destinations;
        std::vector<const std::uint8_t*> sources;
        std::vector<const std::uint8_t*> coefficients;
    };

    // The files and, in ascending order, the slices that need recovery.
    void findDamage(const std::map<Md5Digest, std::uint64_t>& firsts, const std::filesystem::path& dataDirectory) {
        for (const auto& id : set_.main.recoverableFileIds) {
            RepairFile file;
            file.fileId = id;
            file.firstSlice = firsts.at(id);
            file.check = hashFileSlices(set_, id, dataDirectory, &workers_);
            if (file.check.exists) file.input = std::make_unique<Par2InputFile>(file.check.path);
            for (std::size_t i = 0; i < file.check.sliceStates.size(); ++i) {
                if (file.check.sliceStates[i] != kPar2SliceIntact) missing_.push_back(file.firstSlice + i);
            }
            files_.push_back(std::move(file));
        }
        k_ = missing_.size();
    }

    // The first k recovery slices of full length; false (and why, in the result) when too few.
    bool chooseRecoverySlices(Par2RepairResult& result) {
        for (const auto& [exponent, slice] : set_.recoverySlices) {
            if (slice.length == sliceSize_) usable_.push_back(exponent);
        }
        if (usable_.size() < k_) {
            result.message = "repair not possible: " + std::to_string(k_) + " slice(s) need recovery but only " +
                             std::to_string(usable_.size()) + " recovery slice(s) are available";
            return false;
        }
        usable_.resize(k_);
        return true;
    }

    // A[r][m] = c_m^(e_r); the missing slices are A^-1 times the right-hand sides.
    bool invertRecoveryMatrix(Par2RepairResult& result) {
        std::vector<std::uint16_t> matrix(k_ * k_);
        for (std::size_t m = 0; m < k_; ++m) {
            const std::uint16_t c = par2Constant(static_cast<std::uint32_t>(missing_[m]));
            for (std::size_t r = 0; r < k_; ++r) matrix[r * k_ + m] = gf16Power(c, usable_[r]);
        }
        if (!invertMatrix(matrix, inverse_, k_)) {
            result.message = "repair not possible: the recovery matrix is singular, which means the set is malformed";
            return false;
        }
        return true;
    }

    std::size_t missingIndexOf(std::uint64_t slice) const {
        return static_cast<std::size_t>(std::lower_bound(missing_.begin(), missing_.end(), slice) - missing_.begin());
    }

    // Where every slice of the stripes comes from and where each rebuilt one goes.
    void locateSlices() {
        targets_.resize(k_);
        for (std::size_t f = 0; f < files_.size(); ++f) {
            const RepairFile& file = files_[f];
            for (std::size_t i = 0; i < file.check.sliceStates.size(); ++i) {
                const std::uint64_t offset = i * sliceSize_;
                if (file.check.sliceStates[i] == kPar2SliceIntact) {
                    StripeSlice slice;
                    slice.input = file.input.get();
                    slice.offset = offset;
                    slice.available = std::min(sliceSize_, file.presentLength() - offset);
                    slice.logConstant = tables_.log[par2Constant(static_cast<std::uint32_t>(file.firstSlice + i))];
                    known_.push_back(slice);
                    continue;
                }
                targets_[missingIndexOf(file.firstSlice + i)] = {
                    f, offset, std::min(sliceSize_, file.check.expectedLength - offset)};
            }
        }
        setFiles_.resize(set_.files.size());
        recovery_.resize(k_);
        for (std::size_t r = 0; r < k_; ++r) {
            const Par2RecoverySliceRef& ref = set_.recoverySlices.at(usable_[r]);
            if (!setFiles_[ref.file]) setFiles_[ref.file] = std::make_unique<Par2InputFile>(set_.files[ref.file]);
            recovery_[r] = {setFiles_[ref.file].get(), ref.offset, sliceSize_, 0};
        }
    }

    // Each pass reads the stripe of every known and every chosen recovery slice, then solves it
    // column by column: the right-hand sides B_r = R_(e_r) + sum of c_g^(e_r) D_g over the known
    // slices, then the missing slices X_m = sum of inverse[m][r] B_r, written over the recovery
    // stripes (a column's recovery bytes are spent by then). Per thread, 2k tiles stay in cache.
    void rebuildMissingSlices() {
        backend_ = &selectGf16Backend();
        regionLength_ = backend_->roundUp(sliceSize_);
        plan_ =
            planPar2Repair(par2MemoryBudget(), workers_.threads(), k_, known_.size(), regionLength_, backend_->granule);
        onePass_ = plan_.passes == 1;
        // Several passes leave each pass's rebuilt bytes in the temporaries, which must exist first.
        if (!onePass_) {
            for (auto& file : files_) {
                if (file.check.intact) continue;
                file.output = std::make_unique<Par2OutputFile>(file.check.path);
                file.readBack = std::make_unique<Par2InputFile>(file.output->temporaryPath());
            }
        }
        const std::uint64_t stripe = plan_.stripeWidth;
        knownStripes_ = AlignedBuffer(known_.size() * stripe);
        rebuilt_ = AlignedBuffer(k_ * stripe);
        scratch_.resize(workers_.threads());
        for (std::uint64_t x0 = 0; x0 < regionLength_; x0 += stripe) {
            totalColumns_ += (std::min(stripe, regionLength_ - x0) + plan_.tileWidth - 1) / plan_.tileWidth;
        }
        for (std::uint64_t x0 = 0; x0 < regionLength_; x0 += stripe) {
            const std::uint64_t width = std::min(stripe, regionLength_ - x0);
            readStripe(x0, width);
            solveStripe(x0, width);
            if (!onePass_) writeStripeToTemporaries(x0, width);
        }
        // Only the rebuilt slices of one pass are still needed.
        knownStripes_ = AlignedBuffer();
        scratch_.clear();
        if (!onePass_) rebuilt_ = AlignedBuffer();
    }

    void readStripe(std::uint64_t x0, std::uint64_t width) {
        const std::uint64_t stripe = plan_.stripeWidth;
        const std::size_t slots = known_.size() + k_;
        const std::size_t slotsPerJob = static_cast<std::size_t>(std::max<std::uint64_t>(1, kReadJobBytes / width));
        workers_.run((slots + slotsPerJob - 1) / slotsPerJob,
                     [&](std::size_t job, Par2JobContext&) {
                         const std::size_t end = std::min(slots, (job + 1) * slotsPerJob);
                         for (std::size_t j = job * slotsPerJob; j < end; ++j) {
                             const bool isKnown = j < known_.size();
                             const StripeSlice& slice = isKnown ? known_[j] : recovery_[j - known_.size()];
                             std::uint8_t* into = isKnown ? knownStripes_.data() + j * stripe
                                                          : rebuilt_.data() + (j - known_.size()) * stripe;
                             const std::uint64_t valid = validIn(slice.available, x0, width);
                             if (valid > 0) slice.input->read(slice.offset + x0, into, valid);
                         }
                     },
                     [] {});
    }

    void solveStripe(std::uint64_t x0, std::uint64_t width) {
        const std::size_t columns = static_cast<std::size_t>((width + plan_.tileWidth - 1) / plan_.tileWidth);
        workers_.run(
            columns,
            [&](std::size_t column, Par2JobContext& context) {
                solveColumn(x0, width, column * plan_.tileWidth, scratch_[context.thread()]);
                ++columnsDone_;
            },
            [&] {
                const std::uint64_t done = columnsDone_.load();
                if (progress_ && done > 0) progress_(static_cast<double>(done) / static_cast<double>(totalColumns_));
            });
    }

    // The column of the stripe from x0 that starts cx bytes in; columns are disjoint byte ranges
    // of each stripe, so jobs write disjoint bytes.
    void solveColumn(std::uint64_t x0, std::uint64_t width, std::uint64_t cx, Scratch& own) {
        const std::uint64_t tile = plan_.tileWidth;
        const std::uint64_t stripe = plan_.stripeWidth;
        if (own.tiles.size() == 0) {
            own.tiles = AlignedBuffer((2 * k_ + kSourcesPerGroup) * tile);
            // Sources and coefficients go in groups of at most kSourcesPerGroup, for k rows.
            own.destinations.resize(k_);
            own.sources.resize(kSourcesPerGroup);
            own.coefficients.resize(k_ * kSourcesPerGroup);
        }
        const std::uint64_t tileWidth = std::min(tile, width - cx);
        std::uint8_t* rhs = own.tiles.data();
        std::uint8_t* solution = rhs + k_ * tile;
        std::uint8_t* prepared = solution + k_ * tile;

        for (std::size_t r = 0; r < k_; ++r) {
            const std::uint64_t valid = validIn(sliceSize_, x0, width);
            prepareTile(*backend_, rhs + r * tile, rebuilt_.data() + r * stripe + cx, valid > cx ? valid - cx : 0,
                        tileWidth);
            own.destinations[r] = rhs + r * tile;
        }
        for (std::size_t g0 = 0; g0 < known_.size(); g0 += kSourcesPerGroup) {
            const auto count = static_cast<unsigned>(std::min<std::size_t>(kSourcesPerGroup, known_.size() - g0));
            for (unsigned s = 0; s < count; ++s) {
                const StripeSlice& slice = known_[g0 + s];
                const std::uint64_t valid = validIn(slice.available, x0, width);
                std::uint8_t* at = prepared + s * tile;
                prepareTile(*backend_, at, knownStripes_.data() + (g0 + s) * stripe + cx, valid > cx ? valid - cx : 0,
                            tileWidth);
                own.sources[s] = at;
                for (std::size_t r = 0; r < k_; ++r) {
                    const auto e = static_cast<std::uint32_t>(
                        (static_cast<std::uint64_t>(slice.logConstant) * usable_[r]) % kGf16Order);
                    own.coefficients[r * count + s] = backend_->expandedConstant(tables_.exp[e]);
                }
            }
            backend_->multiplyAddMany(own.destinations.data(), static_cast<unsigned>(k_), own.sources.data(), count,
                                      own.coefficients.data(), tileWidth);
        }

        std::memset(solution, 0, static_cast<std::size_t>(k_ * tile));
        for (std::size_t m = 0; m < k_; ++m) own.destinations[m] = solution + m * tile;
        for (std::size_t r0 = 0; r0 < k_; r0 += kSourcesPerGroup) {
            const auto count = static_cast<unsigned>(std::min<std::size_t>(kSourcesPerGroup, k_ - r0));
            for (unsigned s = 0; s < count; ++s) {
                own.sources[s] = rhs + (r0 + s) * tile;
                for (std::size_t m = 0; m < k_; ++m) {
                    own.coefficients[m * count + s] = backend_->expandedConstant(inverse_[m * k_ + r0 + s]);
                }
            }
            backend_->multiplyAddMany(own.destinations.data(), static_cast<unsigned>(k_), own.sources.data(), count,
                                      own.coefficients.data(), tileWidth);
        }
        for (std::size_t m = 0; m < k_; ++m) {
            std::uint8_t* at = solution + m * tile;
            backend_->finish(at, tileWidth);
            std::memcpy(rebuilt_.data() + m * stripe + cx, at, static_cast<std::size_t>(tileWidth));
        }
    }

    void writeStripeToTemporaries(std::uint64_t x0, std::uint64_t width) {
        workers_.run(
            k_,
            [&](std::size_t m, Par2JobContext&) {
                const Target& target = targets_[m];
                if (x0 >= target.length) return;
                files_[target.file].output->writeAt(target.offset + x0, rebuilt_.data() + m * plan_.stripeWidth,
                                                    static_cast<std::size_t>(std::min(width, target.length - x0)));
            },
            [] {});
    }

    // One pass keeps the rebuilt slices in memory, so the temporaries are made only now and a
    // failure to make one counts only when every hash matched.
    void openTemporaries() {
        for (auto& file : files_) {
            if (file.check.intact) continue;
            try {
                file.output = std::make_unique<Par2OutputFile>(file.check.path);
            } catch (...) {
                file.outputFailure = std::current_exception();
            }
        }
    }

    // Piece p of a file's bytes as rebuilt (the known bytes read again, the rebuilt ones from
    // memory or from the temporary), written to the temporary.
    void assemblePiece(RepairFile& file, std::uint64_t p, std::uint8_t* into) {
        const std::uint64_t piece = plan_.pieceBytes;
        const std::uint64_t length = file.check.expectedLength;
        const std::uint64_t offset = p * piece;
        const std::uint64_t bytes = std::min(piece, length - offset);
        const std::uint64_t present =
            file.presentLength() > offset ? std::min(bytes, file.presentLength() - offset) : 0;
        if (present > 0) file.input->read(offset, into, present);
        std::memset(into + present, 0, static_cast<std::size_t>(bytes - present));
        const std::uint64_t firstSlice = offset / sliceSize_;
        const std::uint64_t lastSlice = (offset + bytes - 1) / sliceSize_;
        for (std::uint64_t i = firstSlice; i <= lastSlice; ++i) {
            if (file.check.sliceStates[static_cast<std::size_t>(i)] == kPar2SliceIntact) continue;
            const std::size_t m = missingIndexOf(file.firstSlice + i);
            const Target& target = targets_[m];
            const std::uint64_t from = std::max(offset, target.offset);
            const std::uint64_t to = std::min(offset + bytes, target.offset + target.length);
            if (onePass_) {
                std::memcpy(into + (from - offset), rebuilt_.data() + m * plan_.stripeWidth + (from - target.offset),
                            static_cast<std::size_t>(to - from));
            } else {
                file.readBack->read(from, into + (from - offset), to - from);
            }
        }
        if (!file.output) return;
        try {
            file.output->writeAt(offset, into, static_cast<std::size_t>(bytes));
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureMutex_);
            if (!file.outputFailure) file.outputFailure = std::current_exception();
        }
    }

    // Each file's MD5, which can only be taken in order, over its bytes as rebuilt, assembled in
    // pieces and written to the temporary. While one job hashes a batch of pieces, the others
    // assemble the next batch; the temporary's flush runs beside the last hash.
    std::vector<Md5Digest> hashRebuiltFiles() {
        const std::size_t batch = workers_.threads();
        const std::uint64_t piece = plan_.pieceBytes;
        AlignedBuffer buffers[2] = {AlignedBuffer(batch * piece), AlignedBuffer(batch * piece)};
        std::vector<Md5Digest> digests(files_.size());
        for (std::size_t f = 0; f < files_.size(); ++f) {
            RepairFile& file = files_[f];
            const std::uint64_t length = file.check.expectedLength;
            const std::uint64_t pieces = (length + piece - 1) / piece;
            const std::uint64_t batches = (pieces + batch - 1) / batch;
            Md5 hash;
            for (std::uint64_t b = 0; b <= batches; ++b) {
                const std::uint64_t hashFrom = b > 0 ? (b - 1) * batch : 0;
                const std::uint64_t hashTo = b > 0 ? std::min(pieces, b * batch) : 0;
                const std::uint64_t fillTo = std::min(pieces, (b + 1) * batch);
                const std::size_t fills = b < batches ? static_cast<std::size_t>(fillTo - b * batch) : 0;
                const bool flush = b == batches && file.output != nullptr;
                workers_.run(
                    1 + fills + (flush ? 1 : 0),
                    [&](std::size_t job, Par2JobContext&) {
                        if (job == 0) {
                            const std::uint8_t* from = buffers[(b + 1) % 2].data();
                            for (std::uint64_t p = hashFrom; p < hashTo; ++p) {
                                hash.update(from + (p - hashFrom) * piece,
                                            static_cast<std::size_t>(std::min(piece, length - p * piece)));
                            }
                        } else if (job <= fills) {
                            assemblePiece(file, b * batch + job - 1, buffers[b % 2].data() + (job - 1) * piece);
                        } else if (!file.outputFailure) {
                            try {
                                file.output->makeDurable();
                            } catch (...) {
                                file.outputFailure = std::current_exception();
                            }
                        }
                    },
                    [] {});
            }
            digests[f] = hash.finish();
        }
        return digests;
    }

    // The temporaries replace the files only when every file's MD5 is the recorded one.
    void commitIfEveryHashMatches(const std::vector<Md5Digest>& digests, Par2RepairResult& result) {
        for (std::size_t f = 0; f < files_.size(); ++f) {
            const Par2FileDescription& description = set_.fileDescriptions.at(files_[f].fileId);
            if (digests[f] != description.fileMd5) {
                result.message = "repair produced data that does not match the recorded hash for " + description.name +
                                 "; nothing was written";
                return;
            }
        }
        for (auto& file : files_) {
            if (file.check.intact) continue;
            if (file.outputFailure) std::rethrow_exception(file.outputFailure);
            file.output->commit();
            result.filesWritten.push_back(file.check.name);
        }
        result.success = true;
        result.message = "recovered " + std::to_string(k_) + " slice(s)";
    }

    const Par2Set& set_;
    Par2Workers& workers_;
    const std::function<void(double)>& progress_;
    const std::uint64_t sliceSize_;
    const Gf16Tables& tables_;

    std::vector<RepairFile> files_;
    std::vector<std::uint64_t> missing_;  // ascending
    std::size_t k_ = 0;                   // slices to rebuild
    std::vector<std::uint32_t> usable_;   // the exponents of the recovery slices used
    std::vector<std::uint16_t> inverse_;  // k × k

    std::vector<StripeSlice> known_;
    std::vector<Target> targets_;
    std::vector<std::unique_ptr<Par2InputFile>> setFiles_;
    std::vector<StripeSlice> recovery_;

    const Gf16Backend* backend_ = nullptr;
    std::uint64_t regionLength_ = 0;
    Par2RepairPlan plan_;
    bool onePass_ = true;
    AlignedBuffer knownStripes_;
    AlignedBuffer rebuilt_;
    std::vector<Scratch> scratch_;
    std::uint64_t totalColumns_ = 0;
    std::atomic<std::uint64_t> columnsDone_{0};
    std::mutex failureMutex_;
};

}  // namespace

Par2RepairResult repairPar2Set(const std::filesystem::path& setPath, const std::filesystem::path& dataDirectory,
                               const std::function<void(double)>& progress, const std::string& requiredName) {
    Par2Workers workers(0);
    const Par2Set set = loadPar2Set(setPath, &workers);
    const auto firsts = checkPar2SetComplete(set);
    checkPar2SetFiles(set, requiredName);
    SetRepair repair(set, workers, progress);
    return repair.run(firsts, dataDirectory);
}

}  // namespace ovl::integrity::par2
