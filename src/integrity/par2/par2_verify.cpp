/*
 * Judges the files protected by a PAR2 set and sums the verdicts up for the whole set. The set is
 * loaded and its file list checked first; then each file is cut into runs of slices that worker
 * jobs read and compare with the recorded CRC-32 and MD5. Jobs share the open input and the vector
 * of slice states, each writing its own entries, and the counts are taken once they have finished.
 * A file without slice checksums is judged by its length and whole MD5 instead. The set's verdict
 * then weighs the bad slices against the recovery slices at hand.
 */
#include "integrity/par2/par2_verify.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/tool_error.h"
#include "core/crc32.h"
#include "core/paths.h"
#include "integrity/par2/aligned_buffer.h"
#include "integrity/par2/md5.h"
#include "integrity/par2/md5_lanes.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_memory_budget.h"
#include "integrity/par2/par2_workers.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity::par2 {
namespace {

// Also the upper bound of what one thread reads at a time. With 4 threads a budget of 64 MiB gives
// pieces of 64 / 16 = 4 MiB, while 256 MiB would give 16 MiB and is cut to 8.
constexpr std::uint64_t kHashJobBytes = 8u << 20;  // slices read and hashed per worker job

// MD5 and CRC-32 continued over `count` zero bytes: the padding of a short last slice.
std::uint32_t crcZeros(std::uint32_t crc, std::uint64_t count) {
    // Shared by all threads, which only read it. Long padding goes through it in blocks: 100000
    // zeros are taken as 65536 and then 34464.
    static const std::uint8_t zeros[65536] = {};
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
        crc = core::crc32Update(zeros, piece, crc);
        count -= piece;
    }
    return crc;
}

void md5Zeros(Md5& state, std::uint64_t count) {
    static const std::uint8_t zeros[65536] = {};
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
        state.update(zeros, piece);
        count -= piece;
    }
}

// CRC-32 first, so a damaged slice usually costs no MD5.
bool sliceMatches(const std::uint8_t* data, std::uint64_t available, std::uint64_t sliceSize,
                  const Par2SliceChecksum& expected) {
    const std::uint64_t bytes = std::min(available, sliceSize);
    std::uint32_t crc = core::crc32Update(data, static_cast<std::size_t>(bytes), 0);
    // The recorded checksums cover the slice at its full size, so a short one has to be padded
    // before the comparison.
    crc = crcZeros(crc, sliceSize - bytes);
    if (crc != expected.crc32) return false;
    Md5 state;
    state.update(data, static_cast<std::size_t>(bytes));
    md5Zeros(state, sliceSize - bytes);
    return state.finish() == expected.md5;
}

// The same verdict for a slice read piece by piece: its CRC-32 and MD5 are taken together.
bool sliceMatchesInPieces(const Par2InputFile& input, std::uint64_t offset, std::uint64_t available,
                          std::uint64_t sliceSize, const Par2SliceChecksum& expected, AlignedBuffer& buffer) {
    // The caller keeps `available` within sliceSize, or the padding length below would wrap
    // around, and passes a buffer that is not empty, or the loop would never advance.
    std::uint32_t crc = 0;
    Md5 state;
    for (std::uint64_t done = 0; done < available;) {
        const std::uint64_t bytes = std::min(buffer.size(), available - done);
        input.read(offset + done, buffer.data(), bytes);
        crc = core::crc32Update(buffer.data(), static_cast<std::size_t>(bytes), crc);
        state.update(buffer.data(), static_cast<std::size_t>(bytes));
        done += bytes;
    }
    crc = crcZeros(crc, sliceSize - available);
    md5Zeros(state, sliceSize - available);
    return crc == expected.crc32 && state.finish() == expected.md5;
}

}  // namespace

std::vector<std::uint8_t> paddedSlice(const std::vector<std::uint8_t>& data, std::uint64_t sliceIndex,
                                      std::uint64_t sliceSize) {
    std::vector<std::uint8_t> slice(static_cast<std::size_t>(sliceSize), 0);
    const std::uint64_t offset = sliceIndex * sliceSize;
    // An index past the end is allowed and gives all zeros. For 10 bytes in slices of 4, index 2
    // copies 2 bytes before 2 zeros, and index 3 starts at 12 and copies none.
    if (offset < data.size()) {
        const std::uint64_t bytes = std::min<std::uint64_t>(sliceSize, data.size() - offset);
        std::memcpy(slice.data(), data.data() + offset, static_cast<std::size_t>(bytes));
    }
    return slice;
}

void checkPar2SetFiles(const Par2Set& set, const std::string& requiredName) {
    std::uint64_t total = 0;
    for (const auto& id : set.main.recoverableFileIds) {
        const auto found = set.fileDescriptions.find(id);
        if (found == set.fileDescriptions.end()) throw ToolError("PAR2 set names a file it does not describe");
        const Par2FileDescription& description = found->second;
        requireSafePar2FileName(description.name);
        // An empty requiredName accepts any name; otherwise a single file with another name
        // rejects the whole set.
        if (!requiredName.empty() && description.name != requiredName) {
            throw ToolError("PAR2 set protects " + description.name + " instead of " + requiredName);
        }
        const std::uint64_t slices = par2SliceCount(description.length, set.main.sliceSize);
        // The limit is applied to the file's own count before it is added, and then to the running
        // sum, so that many small files are held to it as well as one large one.
        requirePar2SliceLimit(slices);
        total += slices;
        requirePar2SliceLimit(total);
    }
}

Par2FileCheck hashFileSlices(const Par2Set& set, const Md5Digest& fileId, const std::filesystem::path& dataDirectory,
                             Par2Workers* workers) {
    // Throws std::out_of_range for an id without a description; verifyPar2Set rules that out by
    // calling checkPar2SetFiles first.
    const Par2FileDescription& description = set.fileDescriptions.at(fileId);
    const std::uint64_t sliceSize = set.main.sliceSize;
    requireSafePar2FileName(description.name);
    const std::uint64_t n = par2SliceCount(description.length, sliceSize);
    requirePar2SliceLimit(n);

    Par2FileCheck check;
    check.name = description.name;
    check.path = dataDirectory / core::pathFromUtf8(description.name);
    check.expectedLength = description.length;
    // Every slice starts as missing. The jobs only overwrite those the file reaches, so the tail
    // of a truncated file keeps this state.
    check.sliceStates.assign(static_cast<std::size_t>(n), kPar2SliceMissing);

    // A link is opened below, which refuses it inside an archive folder.
    platform::FileStatus status;
    const int error = platform::fileStatus(check.path, status);
    if (error != 0 ||
        (status.kind != platform::FileStatus::Kind::regular && status.kind != platform::FileStatus::Kind::link)) {
        check.missingSlices = n;
        return check;
    }
    check.exists = true;
    const Par2InputFile input(check.path);
    const std::uint64_t size = input.size();
    check.actualLength = size;
    std::optional<Par2Workers> own;
    // `own` lives until the function returns, so the pool outlasts every use of the pointer.
    if (workers == nullptr) workers = &own.emplace(0);
    // What one thread reads at a time, so that all of them together stay within a quarter of the
    // memory budget.
    const std::uint64_t piece =
        std::clamp<std::uint64_t>(par2MemoryBudget() / (4 * workers->threads()), 4096, kHashJobBytes);

    const auto checksums = set.sliceChecksums.find(fileId);
    if (checksums == set.sliceChecksums.end()) {
        // Judged as a whole by its length and MD5, which can only be taken in order.
        Md5 whole;
        AlignedBuffer buffer(std::min(size, piece));
        // An empty file never enters the loop and is judged by the MD5 of no bytes.
        for (std::uint64_t offset = 0; offset < size; offset += buffer.size()) {
            const std::uint64_t bytes = std::min(buffer.size(), size - offset);
            input.read(offset, buffer.data(), bytes);
            whole.update(buffer.data(), static_cast<std::size_t>(bytes));
        }
        check.intact = size == description.length && whole.finish() == description.fileMd5;
        // One digest cannot tell where the damage lies, so a single wrong byte marks all n slices
        // as damaged.
        std::fill(check.sliceStates.begin(), check.sliceStates.end(),
                  check.intact ? kPar2SliceIntact : kPar2SliceDamaged);
        check.intactSlices = check.intact ? n : 0;
        check.damagedSlices = check.intact ? 0 : n;
        return check;
    }

    // Only the bytes the slices cover are read: runs of slices, each read and hashed by one job,
    // so reading and hashing overlap across the workers. A slice longer than a piece is read and
    // hashed piece by piece, its CRC-32 and MD5 together.
    const std::vector<Par2SliceChecksum>& entries = checksums->second.entries;
    // The product is capped at the largest value instead of wrapping around, and the max with 1
    // avoids dividing by zero when there are no slices.
    const std::uint64_t covered = sliceSize > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(n, 1)
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : n * sliceSize;
    const std::uint64_t readable = std::min(size, covered);
    // Slices with at least one byte in the file. With a slice size of 4096 and a recorded length
    // of 10000, n is 3; a file cut to 5000 bytes has 2 present, the second with 904 bytes, and the
    // third stays missing.
    const std::uint64_t present = par2SliceCount(readable, sliceSize);
    // At least one slice per job, even when a slice is longer than a piece and the division gives
    // 0.
    std::uint64_t perJob = std::max<std::uint64_t>(1, piece / sliceSize);
    if (perJob > kMd5Lanes) perJob -= perJob % kMd5Lanes;  // whole groups of MD5 lanes
    const std::size_t jobs = static_cast<std::size_t>((present + perJob - 1) / perJob);
    // One buffer per thread, indexed by context.thread() and kept from job to job, so no locking
    // is needed.
    std::vector<AlignedBuffer> scratch(workers->threads());
    workers->run(
        jobs,
        [&](std::size_t job, Par2JobContext& context) {
            // Jobs cover separate ranges of slices, so they write to different elements of
            // sliceStates without a lock.
            const std::uint64_t first = job * perJob;
            const std::uint64_t last = std::min(present, first + perJob);
            AlignedBuffer& buffer = scratch[context.thread()];
            // The size does not depend on the job, so the buffer made for a thread's first job
            // also fits its later ones.
            if (buffer.size() == 0) buffer = AlignedBuffer(std::min({readable, perJob * sliceSize, piece}));
            // Such a job holds exactly one slice: either the slice is longer than a piece, which
            // makes perJob 1, or the readable part is shorter than one slice, which makes
            // `present` 1.
            if (sliceSize > buffer.size()) {
                const std::uint64_t offset = first * sliceSize;
                const std::uint64_t bytes = std::min(readable - offset, sliceSize);
                const bool intact = first < entries.size() &&
                                    sliceMatchesInPieces(input, offset, bytes, sliceSize, entries[first], buffer);
                check.sliceStates[static_cast<std::size_t>(first)] = intact ? kPar2SliceIntact : kPar2SliceDamaged;
                return;
            }
            const std::uint64_t offset = first * sliceSize;
            const std::uint64_t bytes = std::min(readable - offset, (last - first) * sliceSize);
            input.read(offset, buffer.data(), bytes);
            // The CRC-32 of each slice first; the MD5s of the whole slices that pass it are
            // taken together, a short last slice (padded with zeros) on its own.
            std::vector<const std::uint8_t*> whole;
            std::vector<std::size_t> wholeLengths;
            std::vector<std::uint64_t> wholeIndex;
            for (std::uint64_t i = first; i < last; ++i) {
                const std::uint64_t within = (i - first) * sliceSize;
                const std::uint8_t* data = buffer.data() + within;
                bool intact = false;
                // Only the last present slice can be short, since every earlier one is followed by
                // more readable bytes.
                if (i < entries.size() && bytes - within < sliceSize) {
                    intact = sliceMatches(data, bytes - within, sliceSize, entries[i]);
                } else if (i < entries.size() &&
                           core::crc32Update(data, static_cast<std::size_t>(sliceSize), 0) == entries[i].crc32) {
                    whole.push_back(data);
                    wholeLengths.push_back(static_cast<std::size_t>(sliceSize));
                    wholeIndex.push_back(i);
                    // The state of this slice is set after the loop, once its MD5 is known. Short
                    // slices, CRC-32 mismatches and slices without an entry are settled below.
                    continue;
                }
                check.sliceStates[static_cast<std::size_t>(i)] = intact ? kPar2SliceIntact : kPar2SliceDamaged;
            }
            std::vector<Md5Digest> digests(whole.size());
            // The pointers in `whole` lead into this thread's buffer, so the digests must be taken
            // before its next job reads over it.
            md5Many(whole.data(), wholeLengths.data(), whole.size(), digests.data());
            for (std::size_t k = 0; k < whole.size(); ++k) {
                // Slices that failed their CRC-32 leave gaps, so k is mapped back to the slice
                // index: if 9 fails among 8 to 11, digests[1] belongs to slice 10.
                const auto i = static_cast<std::size_t>(wholeIndex[k]);
                check.sliceStates[i] = digests[k] == entries[i].md5 ? kPar2SliceIntact : kPar2SliceDamaged;
            }
        },
        [] {});
    for (int state : check.sliceStates) {
        if (state == kPar2SliceIntact)
            ++check.intactSlices;
        else if (state == kPar2SliceDamaged)
            ++check.damagedSlices;
        else
            ++check.missingSlices;
    }
    // The length is compared as well because the slices can all match without it: zeros lost from
    // the end are made up by the padding, and bytes beyond the last slice are never read.
    check.intact = check.intactSlices == n && size == description.length;
    return check;
}

Par2VerifyResult verifyPar2Set(const std::filesystem::path& setPath, const std::filesystem::path& dataDirectory,
                               const std::function<void(double)>& progress, const std::string& requiredName) {
    // One pool serves the loading and every file; files are checked one after another, with the
    // parallel work inside each.
    Par2Workers workers(0);
    const Par2Set set = loadPar2Set(setPath, &workers);
    Par2VerifyResult result;
    result.creatorText = set.creatorText;
    result.damagedPackets = set.damagedPackets;
    result.recoverySlicesAvailable = set.recoverySlices.size();

    checkPar2SetFiles(set, requiredName);
    const auto& ids = set.main.recoverableFileIds;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Par2FileCheck check = hashFileSlices(set, ids[i], dataDirectory, &workers);
        // Read before the check is moved into the result.
        result.damagedOrMissingSlices += check.damagedSlices + check.missingSlices;
        result.files.push_back(std::move(check));
        if (progress) progress(static_cast<double>(i + 1) / static_cast<double>(ids.size()));
    }

    // No bad slices is not enough: a file of the wrong length, or a missing one that has no
    // slices, adds nothing to the count but is not intact.
    result.allIntact =
        result.damagedOrMissingSlices == 0 &&
        std::all_of(result.files.begin(), result.files.end(), [](const Par2FileCheck& f) { return f.intact; });
    // Each recovery slice can stand in for one lost slice: with 3 available, 3 bad slices can be
    // repaired and 4 cannot. A file wrong only in its length needs none.
    result.repairPossible = !result.allIntact && result.damagedOrMissingSlices <= result.recoverySlicesAvailable;
    const std::string counts = std::to_string(result.damagedOrMissingSlices) + " slice(s) damaged or missing, ";
    if (result.allIntact) {
        result.message = "all files intact";
    } else if (result.repairPossible) {
        result.message = "repair needed and possible: " + counts + std::to_string(result.recoverySlicesAvailable) +
                         " recovery slice(s) available";
    } else {
        result.message = "repair needed but not possible: " + counts + "only " +
                         std::to_string(result.recoverySlicesAvailable) + " recovery slice(s) available";
    }
    return result;
}

}  // namespace ovl::integrity::par2
