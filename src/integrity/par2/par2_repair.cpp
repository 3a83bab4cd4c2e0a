#include "integrity/par2/par2_repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "core/tool_error.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/md5.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/par2/par2_workers.h"

namespace ovl::par2 {
namespace {

constexpr unsigned kSourcesPerGroup = 16;
constexpr std::uint64_t kScratchBudget = 8u << 20;  // per thread: the tiles of all k equations
constexpr std::uint64_t kWritePiece = 4u << 20;     // bytes of a rebuilt file written per job

struct RepairFile {
    Md5Digest fileId{};
    Par2FileCheck check;
    AlignedBuffer data;  // at least the described length; only that much is the file
    std::uint64_t firstSlice = 0;
};

// A slice of the set read in place from its file's data.
struct SliceSource {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t available = 0;  // bytes of the slice present; the rest reads as zeros
    std::uint16_t logConstant = 0;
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

}  // namespace

Par2RepairResult repairPar2Set(const std::filesystem::path& setPath, const std::filesystem::path& dataDirectory,
                               const std::function<void(double)>& progress, const std::string& requiredName) {
    Par2Workers workers(0);
    const Par2Set set = loadPar2Set(setPath, true, &workers);
    const auto firsts = checkPar2SetComplete(set);
    checkPar2SetFiles(set, requiredName);
    const std::uint64_t sliceSize = set.main.sliceSize;
    const Gf16Tables& tables = gf16Tables();

    // The files and the slices that need recovery; nothing is copied per slice.
    std::vector<RepairFile> files;
    std::vector<std::uint64_t> missing;
    for (const auto& id : set.main.recoverableFileIds) {
        RepairFile file;
        file.fileId = id;
        file.firstSlice = firsts.at(id);
        try {
            file.check = hashFileSlices(set, id, dataDirectory, &file.data, &workers);
        } catch (const std::bad_alloc&) {
            // Repair holds each protected file whole; a described length beyond memory is
            // refused by name instead of ending the program.
            throw ToolError("not enough memory to hold " + set.fileDescriptions.at(id).name + " for repair");
        }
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
    for (const auto& [exponent, data] : set.recoverySlices) {
        if (data.size() == sliceSize) usable.push_back(exponent);
    }
    const std::size_t k = missing.size();
    if (usable.size() < k) {
        result.message = "repair not possible: " + std::to_string(k) + " slice(s) need recovery but only " +
                         std::to_string(usable.size()) + " recovery slice(s) are available";
        return result;
    }
    usable.resize(k);

    // A[r][m] = c_m^(e_r); the missing slices are A^-1 times the right-hand sides.
    std::vector<std::uint16_t> matrix(k * k);
    for (std::size_t m = 0; m < k; ++m) {
        const std::uint16_t c = par2Constant(static_cast<std::uint32_t>(missing[m]));
        for (std::size_t r = 0; r < k; ++r) matrix[r * k + m] = gf16Power(c, usable[r]);
    }
    std::vector<std::uint16_t> inverse;
    if (!invertMatrix(matrix, inverse, k)) {
        result.message = "repair not possible: the recovery matrix is singular, which means the set is malformed";
        return result;
    }

    // From here on each file's data is its described length: zero-extended or cut.
    std::vector<SliceSource> known;
    for (auto& file : files) {
        const std::uint64_t length = file.check.expectedLength;
        for (std::size_t i = 0; i < file.check.sliceStates.size(); ++i) {
            if (file.check.sliceStates[i] != kPar2SliceIntact) continue;
            const std::uint64_t offset = i * sliceSize;
            SliceSource source;
            source.bytes = file.data.data() + offset;
            source.available = std::min<std::uint64_t>(sliceSize, length - offset);
            source.logConstant = tables.log[par2Constant(static_cast<std::uint32_t>(file.firstSlice + i))];
            known.push_back(source);
        }
    }
    // Where each missing slice goes.
    std::vector<std::pair<std::uint8_t*, std::uint64_t>> targets(k);
    for (std::size_t m = 0; m < k; ++m) {
        for (auto& file : files) {
            const std::uint64_t count = file.check.sliceStates.size();
            if (missing[m] < file.firstSlice || missing[m] >= file.firstSlice + count) continue;
            const std::uint64_t offset = (missing[m] - file.firstSlice) * sliceSize;
            targets[m] = {file.data.data() + offset, std::min<std::uint64_t>(sliceSize, file.check.expectedLength - offset)};
        }
    }

    // The work is cut into columns of the slice bytes, each solved on its own by one job: the
    // right-hand sides B_r = R_(e_r) + sum of c_g^(e_r) D_g over the known slices, then the
    // missing slices X_m = sum of inverse[m][r] B_r. Per thread, 2k tiles stay in cache.
    const Gf16Backend& backend = selectGf16Backend();
    const std::uint64_t regionLength = backend.roundUp(sliceSize);
    std::uint64_t width = kScratchBudget / (2 * k) / backend.granule * backend.granule;
    width = std::clamp<std::uint64_t>(width, backend.granule, 16384);
    width = std::min(width, regionLength);
    const std::size_t columns = static_cast<std::size_t>((regionLength + width - 1) / width);

    struct Scratch {
        AlignedBuffer tiles;  // k right-hand tiles, k solution tiles, a group of prepared tiles
        std::vector<std::uint8_t*> destinations;
        std::vector<const std::uint8_t*> sources;
        std::vector<const std::uint8_t*> coefficients;
    };
    std::vector<Scratch> scratch(workers.threads());
    std::atomic<std::size_t> columnsDone{0};

    const auto prepareTile = [&](std::uint8_t* tile, const std::uint8_t* bytes, std::uint64_t available,
                                 std::uint64_t x0, std::uint64_t tileWidth) {
        const std::uint64_t valid = available > x0 ? std::min(tileWidth, available - x0) : 0;
        std::uint64_t written = 0;
        if (valid > 0) {
            backend.prepare(tile, bytes + x0, valid);
            written = backend.roundUp(valid);
        }
        if (written < tileWidth) std::memset(tile + written, 0, static_cast<std::size_t>(tileWidth - written));
    };

    workers.run(
        columns,
        [&](std::size_t column, Par2JobContext& context) {
            Scratch& own = scratch[context.thread()];
            if (own.tiles.size() == 0) {
                own.tiles = AlignedBuffer((2 * k + kSourcesPerGroup) * width);
                // Sources and coefficients go in groups of at most kSourcesPerGroup, for k rows.
                own.destinations.resize(k);
                own.sources.resize(kSourcesPerGroup);
                own.coefficients.resize(k * kSourcesPerGroup);
            }
            const std::uint64_t x0 = column * width;
            const std::uint64_t tileWidth = std::min(width, regionLength - x0);
            std::uint8_t* rhs = own.tiles.data();
            std::uint8_t* solution = rhs + k * width;
            std::uint8_t* prepared = solution + k * width;

            for (std::size_t r = 0; r < k; ++r) {
                const auto& data = set.recoverySlices.at(usable[r]);
                prepareTile(rhs + r * width, data.data(), data.size(), x0, tileWidth);
                own.destinations[r] = rhs + r * width;
            }
            for (std::size_t g0 = 0; g0 < known.size(); g0 += kSourcesPerGroup) {
                const auto count = static_cast<unsigned>(std::min<std::size_t>(kSourcesPerGroup, known.size() - g0));
                for (unsigned s = 0; s < count; ++s) {
                    const SliceSource& source = known[g0 + s];
                    std::uint8_t* tile = prepared + s * width;
                    prepareTile(tile, source.bytes, source.available, x0, tileWidth);
                    own.sources[s] = tile;
                    for (std::size_t r = 0; r < k; ++r) {
                        const auto e = static_cast<std::uint32_t>((static_cast<std::uint64_t>(source.logConstant) * usable[r]) % kGf16Order);
                        own.coefficients[r * count + s] = backend.expandedConstant(tables.exp[e]);
                    }
                }
                backend.multiplyAddMany(own.destinations.data(), static_cast<unsigned>(k), own.sources.data(), count,
                                        own.coefficients.data(), tileWidth);
            }

            std::memset(solution, 0, static_cast<std::size_t>(k * width));
            for (std::size_t m = 0; m < k; ++m) own.destinations[m] = solution + m * width;
            for (std::size_t r0 = 0; r0 < k; r0 += kSourcesPerGroup) {
                const auto count = static_cast<unsigned>(std::min<std::size_t>(kSourcesPerGroup, k - r0));
                for (unsigned s = 0; s < count; ++s) {
                    own.sources[s] = rhs + (r0 + s) * width;
                    for (std::size_t m = 0; m < k; ++m) {
                        own.coefficients[m * count + s] = backend.expandedConstant(inverse[m * k + r0 + s]);
                    }
                }
                backend.multiplyAddMany(own.destinations.data(), static_cast<unsigned>(k), own.sources.data(), count,
                                        own.coefficients.data(), tileWidth);
            }
            // Columns are disjoint byte ranges of each slice, so jobs write disjoint bytes.
            for (std::size_t m = 0; m < k; ++m) {
                std::uint8_t* tile = solution + m * width;
                backend.finish(tile, tileWidth);
                const auto& [target, length] = targets[m];
                if (x0 < length) std::memcpy(target + x0, tile, static_cast<std::size_t>(std::min(tileWidth, length - x0)));
            }
            ++columnsDone;
        },
        [&] {
            const std::size_t done = columnsDone.load();
            if (progress && done > 0) progress(static_cast<double>(done) / static_cast<double>(columns));
        });
    result.slicesRecovered = k;
    if (progress) progress(1.0);

    // Each file's MD5, which can only be taken in order, runs beside the writing (in pieces on
    // the other workers) and flushing of its replacement; the replacements take the files' places
    // only when every hash matches, and otherwise vanish. Write failures count only then, in file
    // order. Jobs: every MD5, then every piece, then each file's flush once its pieces are done.
    struct Output {
        std::unique_ptr<Par2OutputFile> file;
        std::vector<std::exception_ptr> failures;  // the opening, each piece, the flush
        std::size_t firstPiece = 0;                 // job of its first piece
        std::size_t pieces = 0;
        std::size_t piecesDone = 0;
    };
    const std::size_t filesCount = files.size();
    std::vector<Md5Digest> digests(filesCount);
    std::vector<Output> outputs(filesCount);
    std::size_t pieceJobs = 0;
    for (std::size_t f = 0; f < filesCount; ++f) {
        if (files[f].check.intact) continue;
        Output& output = outputs[f];
        output.firstPiece = filesCount + pieceJobs;
        output.pieces = static_cast<std::size_t>((files[f].check.expectedLength + kWritePiece - 1) / kWritePiece);
        output.failures.resize(output.pieces + 2);
        pieceJobs += output.pieces;
        try {
            output.file = std::make_unique<Par2OutputFile>(files[f].check.path);
        } catch (...) {
            output.failures[0] = std::current_exception();
        }
    }
    std::vector<std::size_t> pieceOwner(pieceJobs);
    for (std::size_t f = 0; f < filesCount; ++f) {
        for (std::size_t p = 0; p < outputs[f].pieces; ++p) pieceOwner[outputs[f].firstPiece - filesCount + p] = f;
    }
    Par2JobSignal piecesWritten;
    workers.run(
        2 * filesCount + pieceJobs,
        [&](std::size_t job, Par2JobContext& context) {
            if (job < filesCount) {
                digests[job] = md5(files[job].data.data(), static_cast<std::size_t>(files[job].check.expectedLength));
                return;
            }
            if (job < filesCount + pieceJobs) {
                const std::size_t f = pieceOwner[job - filesCount];
                Output& output = outputs[f];
                const std::size_t piece = job - output.firstPiece;
                if (output.file) {
                    const std::uint64_t offset = piece * kWritePiece;
                    const std::uint64_t length = std::min(kWritePiece, files[f].check.expectedLength - offset);
                    try {
                        Par2OutputRange range(*output.file, offset);
                        range.write(files[f].data.data() + offset, static_cast<std::size_t>(length));
                        range.close();
                    } catch (...) {
                        output.failures[1 + piece] = std::current_exception();
                    }
                }
                piecesWritten.update([&] { ++output.piecesDone; });
                return;
            }
            Output& output = outputs[job - filesCount - pieceJobs];
            if (!output.file) return;
            piecesWritten.waitUntil(context, [&] { return output.piecesDone == output.pieces; });
            for (const auto& failure : output.failures) {
                if (failure) return;
            }
            try {
                output.file->makeDurable();
            } catch (...) {
                output.failures.back() = std::current_exception();
            }
        },
        [] {});
    for (std::size_t f = 0; f < files.size(); ++f) {
        const Par2FileDescription& description = set.fileDescriptions.at(files[f].fileId);
        if (digests[f] != description.fileMd5) {
            result.message = "repair produced data that does not match the recorded hash for " + description.name +
                             "; nothing was written";
            return result;
        }
    }
    for (std::size_t f = 0; f < filesCount; ++f) {
        if (files[f].check.intact) continue;
        for (const auto& failure : outputs[f].failures) {
            if (failure) std::rethrow_exception(failure);
        }
        outputs[f].file->commit();
        result.filesWritten.push_back(files[f].check.name);
    }
    result.success = true;
    result.message = "recovered " + std::to_string(k) + " slice(s)";
    return result;
}

}  // namespace ovl::par2
