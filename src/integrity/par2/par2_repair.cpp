#include "integrity/par2/par2_repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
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

namespace ovl::par2 {
namespace {

constexpr unsigned kSourcesPerGroup = 16;
constexpr std::uint64_t kScratchBudget = 8u << 20;  // per thread at most: the tiles of all k equations
constexpr std::uint64_t kMaxTileWidth = 16384;
constexpr std::uint64_t kMinPiece = 64u << 10;      // bytes assembled, hashed and written per job
constexpr std::uint64_t kMaxPiece = 8u << 20;
constexpr std::uint64_t kReadJobBytes = 8u << 20;   // stripe bytes read per job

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
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(pivot * k), a.begin() + static_cast<std::ptrdiff_t>(pivot * k + k),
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
    const std::uint64_t reserved = 4 * missing * missing + threads * rows * plan.tileWidth + 2 * threads * plan.pieceBytes;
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

Par2RepairResult repairPar2Set(const std::filesystem::path& setPath, const std::filesystem::path& dataDirectory,
                               const std::function<void(double)>& progress, const std::string& requiredName) {
    Par2Workers workers(0);
    const Par2Set set = loadPar2Set(setPath, &workers);
    const auto firsts = checkPar2SetComplete(set);
    checkPar2SetFiles(set, requiredName);
    const std::uint64_t sliceSize = set.main.sliceSize;
    const Gf16Tables& tables = gf16Tables();

    // The files and the slices that need recovery.
    std::vector<RepairFile> files;
    std::vector<std::uint64_t> missing;
    for (const auto& id : set.main.recoverableFileIds) {
        RepairFile file;
        file.fileId = id;
        file.firstSlice = firsts.at(id);
        file.check = hashFileSlices(set, id, dataDirectory, &workers);
        if (file.check.exists) file.input = std::make_unique<Par2InputFile>(file.check.path);
        for (std::size_t i = 0; i < file.check.sliceStates.size(); ++i) {
            if (file.check.sliceStates[i] != kPar2SliceIntact) missing.push_back(file.firstSlice + i);
        }
        files.push_back(std::move(file));
    }

    Par2RepairResult result;
    if (missing.empty()) {
        result.success = true;
        result.message = "nothing to repair";
        return result;
    }
    std::vector<std::uint32_t> usable;
    for (const auto& [exponent, slice] : set.recoverySlices) {
        if (slice.length == sliceSize) usable.push_back(exponent);
    }
    const std::size_t k = missing.size();
    if (usable.size() < k) {
        result.message = "repair not possible: " + std::to_string(k) + " slice(s) need recovery but only " +
                         std::to_string(usable.size()) + " recovery slice(s) are available";
        return result;
    }
    usable.resize(k);

    // A[r][m] = c_m^(e_r); the missing slices are A^-1 times the right-hand sides.
    std::vector<std::uint16_t> inverse;
    {
        std::vector<std::uint16_t> matrix(k * k);
        for (std::size_t m = 0; m < k; ++m) {
            const std::uint16_t c = par2Constant(static_cast<std::uint32_t>(missing[m]));
            for (std::size_t r = 0; r < k; ++r) matrix[r * k + m] = gf16Power(c, usable[r]);
        }
        if (!invertMatrix(matrix, inverse, k)) {
            result.message = "repair not possible: the recovery matrix is singular, which means the set is malformed";
            return result;
        }
    }

    // Where every slice of the stripes comes from and where each rebuilt one goes.
    std::vector<StripeSlice> known;
    std::vector<Target> targets(k);
    for (std::size_t f = 0; f < files.size(); ++f) {
        const RepairFile& file = files[f];
        for (std::size_t i = 0; i < file.check.sliceStates.size(); ++i) {
            const std::uint64_t offset = i * sliceSize;
            if (file.check.sliceStates[i] == kPar2SliceIntact) {
                StripeSlice slice;
                slice.input = file.input.get();
                slice.offset = offset;
                slice.available = std::min(sliceSize, file.presentLength() - offset);
                slice.logConstant = tables.log[par2Constant(static_cast<std::uint32_t>(file.firstSlice + i))];
                known.push_back(slice);
                continue;
            }
            const auto m = static_cast<std::size_t>(
                std::lower_bound(missing.begin(), missing.end(), file.firstSlice + i) - missing.begin());
            targets[m] = {f, offset, std::min(sliceSize, file.check.expectedLength - offset)};
        }
    }
    std::vector<std::unique_ptr<Par2InputFile>> setFiles(set.files.size());
    std::vector<StripeSlice> recovery(k);
    for (std::size_t r = 0; r < k; ++r) {
        const Par2RecoverySliceRef& ref = set.recoverySlices.at(usable[r]);
        if (!setFiles[ref.file]) setFiles[ref.file] = std::make_unique<Par2InputFile>(set.files[ref.file]);
        recovery[r] = {setFiles[ref.file].get(), ref.offset, sliceSize, 0};
    }

    const Gf16Backend& backend = selectGf16Backend();
    const std::uint64_t regionLength = backend.roundUp(sliceSize);
    const Par2RepairPlan plan =
        planPar2Repair(par2MemoryBudget(), workers.threads(), k, known.size(), regionLength, backend.granule);
    const std::uint64_t stripe = plan.stripeWidth;
    const std::uint64_t tile = plan.tileWidth;
    const bool onePass = plan.passes == 1;
    // Several passes leave each pass's rebuilt bytes in the temporaries, which must exist first.
    if (!onePass) {
        for (auto& file : files) {
            if (file.check.intact) continue;
            file.output = std::make_unique<Par2OutputFile>(file.check.path);
            file.readBack = std::make_unique<Par2InputFile>(file.output->temporaryPath());
        }
    }

    // Each pass reads the stripe of every known and every chosen recovery slice, then solves it
    // column by column: the right-hand sides B_r = R_(e_r) + sum of c_g^(e_r) D_g over the known
    // slices, then the missing slices X_m = sum of inverse[m][r] B_r, written over the recovery
    // stripes (a column's recovery bytes are spent by then). Per thread, 2k tiles stay in cache.
    AlignedBuffer knownStripes(known.size() * stripe);
    AlignedBuffer rebuilt(k * stripe);
    struct Scratch {
        AlignedBuffer tiles;  // k right-hand tiles, k solution tiles, a group of prepared tiles
        std::vector<std::uint8_t*> destinations;
        std::vector<const std::uint8_t*> sources;
        std::vector<const std::uint8_t*> coefficients;
    };
    std::vector<Scratch> scratch(workers.threads());
    std::uint64_t totalColumns = 0;
    for (std::uint64_t x0 = 0; x0 < regionLength; x0 += stripe) {
        totalColumns += (std::min(stripe, regionLength - x0) + tile - 1) / tile;
    }
    std::atomic<std::uint64_t> columnsDone{0};
    const auto reportColumns = [&] {
        const std::uint64_t done = columnsDone.load();
        if (progress && done > 0) progress(static_cast<double>(done) / static_cast<double>(totalColumns));
    };

    for (std::uint64_t x0 = 0; x0 < regionLength; x0 += stripe) {
        const std::uint64_t width = std::min(stripe, regionLength - x0);
        const std::size_t slots = known.size() + k;
        const std::size_t slotsPerJob = static_cast<std::size_t>(std::max<std::uint64_t>(1, kReadJobBytes / width));
        workers.run(
            (slots + slotsPerJob - 1) / slotsPerJob,
            [&](std::size_t job, Par2JobContext&) {
                const std::size_t end = std::min(slots, (job + 1) * slotsPerJob);
                for (std::size_t j = job * slotsPerJob; j < end; ++j) {
                    const bool isKnown = j < known.size();
                    const StripeSlice& slice = isKnown ? known[j] : recovery[j - known.size()];
                    std::uint8_t* into = isKnown ? knownStripes.data() + j * stripe : rebuilt.data() + (j - known.size()) * stripe;
                    const std::uint64_t valid = validIn(slice.available, x0, width);
                    if (valid > 0) slice.input->read(slice.offset + x0, into, valid);
                }
            },
            [] {});

        const std::size_t columns = static_cast<std::size_t>((width + tile - 1) / tile);
        workers.run(
            columns,
            [&](std::size_t column, Par2JobContext& context) {
                Scratch& own = scratch[context.thread()];
                if (own.tiles.size() == 0) {
                    own.tiles = AlignedBuffer((2 * k + kSourcesPerGroup) * tile);
                    // Sources and coefficients go in groups of at most kSourcesPerGroup, for k rows.
                    own.destinations.resize(k);
                    own.sources.resize(kSourcesPerGroup);
                    own.coefficients.resize(k * kSourcesPerGroup);
                }
                const std::uint64_t cx = column * tile;
                const std::uint64_t tileWidth = std::min(tile, width - cx);
                std::uint8_t* rhs = own.tiles.data();
                std::uint8_t* solution = rhs + k * tile;
                std::uint8_t* prepared = solution + k * tile;

                for (std::size_t r = 0; r < k; ++r) {
                    const std::uint64_t valid = validIn(sliceSize, x0, width);
                    prepareTile(backend, rhs + r * tile, rebuilt.data() + r * stripe + cx, valid > cx ? valid - cx : 0,
                                tileWidth);
                    own.destinations[r] = rhs + r * tile;
                }
                for (std::size_t g0 = 0; g0 < known.size(); g0 += kSourcesPerGroup) {
                    const auto count = static_cast<unsigned>(std::min<std::size_t>(kSourcesPerGroup, known.size() - g0));
                    for (unsigned s = 0; s < count; ++s) {
                        const StripeSlice& slice = known[g0 + s];
                        const std::uint64_t valid = validIn(slice.available, x0, width);
                        std::uint8_t* at = prepared + s * tile;
                        prepareTile(backend, at, knownStripes.data() + (g0 + s) * stripe + cx, valid > cx ? valid - cx : 0,
                                    tileWidth);
                        own.sources[s] = at;
                        for (std::size_t r = 0; r < k; ++r) {
                            const auto e = static_cast<std::uint32_t>((static_cast<std::uint64_t>(slice.logConstant) * usable[r]) % kGf16Order);
                            own.coefficients[r * count + s] = backend.expandedConstant(tables.exp[e]);
                        }
                    }
                    backend.multiplyAddMany(own.destinations.data(), static_cast<unsigned>(k), own.sources.data(), count,
                                            own.coefficients.data(), tileWidth);
                }

                std::memset(solution, 0, static_cast<std::size_t>(k * tile));
                for (std::size_t m = 0; m < k; ++m) own.destinations[m] = solution + m * tile;
                for (std::size_t r0 = 0; r0 < k; r0 += kSourcesPerGroup) {
                    const auto count = static_cast<unsigned>(std::min<std::size_t>(kSourcesPerGroup, k - r0));
                    for (unsigned s = 0; s < count; ++s) {
                        own.sources[s] = rhs + (r0 + s) * tile;
                        for (std::size_t m = 0; m < k; ++m) {
                            own.coefficients[m * count + s] = backend.expandedConstant(inverse[m * k + r0 + s]);
                        }
                    }
                    backend.multiplyAddMany(own.destinations.data(), static_cast<unsigned>(k), own.sources.data(), count,
                                            own.coefficients.data(), tileWidth);
                }
                // Columns are disjoint byte ranges of each stripe, so jobs write disjoint bytes.
                for (std::size_t m = 0; m < k; ++m) {
                    std::uint8_t* at = solution + m * tile;
                    backend.finish(at, tileWidth);
                    std::memcpy(rebuilt.data() + m * stripe + cx, at, static_cast<std::size_t>(tileWidth));
                }
                ++columnsDone;
            },
            reportColumns);

        if (!onePass) {
            workers.run(
                k,
                [&](std::size_t m, Par2JobContext&) {
                    const Target& target = targets[m];
                    if (x0 >= target.length) return;
                    files[target.file].output->writeAt(target.offset + x0, rebuilt.data() + m * stripe,
                                                       static_cast<std::size_t>(std::min(width, target.length - x0)));
                },
                [] {});
        }
    }
    // Only the rebuilt slices of one pass are still needed.
    knownStripes = AlignedBuffer();
    scratch.clear();
    if (!onePass) rebuilt = AlignedBuffer();
    result.slicesRecovered = k;
    if (progress) progress(1.0);

    // One pass keeps the rebuilt slices in memory, so the temporaries are made only now and a
    // failure to make one counts only when every hash matched.
    if (onePass) {
        for (auto& file : files) {
            if (file.check.intact) continue;
            try {
                file.output = std::make_unique<Par2OutputFile>(file.check.path);
            } catch (...) {
                file.outputFailure = std::current_exception();
            }
        }
    }

    // Each file's MD5, which can only be taken in order, over its bytes as rebuilt, assembled in
    // pieces (the known bytes read again, the rebuilt ones from memory or from the temporary) and
    // written to the temporary. While one job hashes a batch of pieces, the others assemble the
    // next batch; the temporary's flush runs beside the last hash.
    const std::size_t batch = workers.threads();
    const std::uint64_t piece = plan.pieceBytes;
    AlignedBuffer buffers[2] = {AlignedBuffer(batch * piece), AlignedBuffer(batch * piece)};
    std::vector<Md5Digest> digests(files.size());
    std::mutex failureMutex;
    for (std::size_t f = 0; f < files.size(); ++f) {
        RepairFile& file = files[f];
        const std::uint64_t length = file.check.expectedLength;
        const std::uint64_t pieces = (length + piece - 1) / piece;
        const std::uint64_t batches = (pieces + batch - 1) / batch;
        Md5 hash;
        const auto assemble = [&](std::uint64_t p, std::uint8_t* into) {
            const std::uint64_t offset = p * piece;
            const std::uint64_t bytes = std::min(piece, length - offset);
            const std::uint64_t present = file.presentLength() > offset ? std::min(bytes, file.presentLength() - offset) : 0;
            if (present > 0) file.input->read(offset, into, present);
            std::memset(into + present, 0, static_cast<std::size_t>(bytes - present));
            const std::uint64_t firstSlice = offset / sliceSize;
            const std::uint64_t lastSlice = (offset + bytes - 1) / sliceSize;
            for (std::uint64_t i = firstSlice; i <= lastSlice; ++i) {
                if (file.check.sliceStates[static_cast<std::size_t>(i)] == kPar2SliceIntact) continue;
                const auto m = static_cast<std::size_t>(
                    std::lower_bound(missing.begin(), missing.end(), file.firstSlice + i) - missing.begin());
                const Target& target = targets[m];
                const std::uint64_t from = std::max(offset, target.offset);
                const std::uint64_t to = std::min(offset + bytes, target.offset + target.length);
                if (onePass) {
                    std::memcpy(into + (from - offset), rebuilt.data() + m * stripe + (from - target.offset),
                                static_cast<std::size_t>(to - from));
                } else {
                    file.readBack->read(from, into + (from - offset), to - from);
                }
            }
            if (!file.output) return;
            try {
                file.output->writeAt(offset, into, static_cast<std::size_t>(bytes));
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failureMutex);
                if (!file.outputFailure) file.outputFailure = std::current_exception();
            }
        };
        for (std::uint64_t b = 0; b <= batches; ++b) {
            const std::uint64_t hashFrom = b > 0 ? (b - 1) * batch : 0;
            const std::uint64_t hashTo = b > 0 ? std::min(pieces, b * batch) : 0;
            const std::uint64_t fillTo = std::min(pieces, (b + 1) * batch);
            const std::size_t fills = b < batches ? static_cast<std::size_t>(fillTo - b * batch) : 0;
            const bool flush = b == batches && file.output != nullptr;
            workers.run(
                1 + fills + (flush ? 1 : 0),
                [&](std::size_t job, Par2JobContext&) {
                    if (job == 0) {
                        const std::uint8_t* from = buffers[(b + 1) % 2].data();
                        for (std::uint64_t p = hashFrom; p < hashTo; ++p) {
                            hash.update(from + (p - hashFrom) * piece, static_cast<std::size_t>(std::min(piece, length - p * piece)));
                        }
                    } else if (job <= fills) {
                        assemble(b * batch + job - 1, buffers[b % 2].data() + (job - 1) * piece);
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

    for (std::size_t f = 0; f < files.size(); ++f) {
        const Par2FileDescription& description = set.fileDescriptions.at(files[f].fileId);
        if (digests[f] != description.fileMd5) {
            result.message = "repair produced data that does not match the recorded hash for " + description.name +
                             "; nothing was written";
            return result;
        }
    }
    for (auto& file : files) {
        if (file.check.intact) continue;
        if (file.outputFailure) std::rethrow_exception(file.outputFailure);
        file.output->commit();
        result.filesWritten.push_back(file.check.name);
    }
    result.success = true;
    result.message = "recovered " + std::to_string(k) + " slice(s)";
    return result;
}

}  // namespace ovl::par2
