/*
 * Turns a request for one input file into a recovery set: it sizes the input, derives the slice
 * size and index file name from it, and leaves the encoding and writing to createPar2Set. The
 * memory estimate uses the same slice size rule as creation, so a change to that rule moves both
 * together.
 */
#include "integrity/par2/par2.h"

#include <algorithm>
#include <string>

#include "base/tool_error.h"
#include "core/atomic_file.h"
#include "core/control.h"
#include "core/paths.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2_create.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_stripe_plan.h"
#include "integrity/par2/par2_workers.h"
#include "platform/errors.h"
#include "platform/folder_boundary.h"

namespace ovl::integrity::par2 {

std::uint64_t par2SliceSizeFor(std::uint64_t fileSize) {
    // Rounding up through the remainder avoids adding 1999 first, which could overflow near the
    // top of the range. For 10,000,001 bytes this gives 5000 + 1 = 5001, and the last line makes
    // it 5004.
    std::uint64_t slice = fileSize / 2000 + (fileSize % 2000 != 0 ? 1 : 0);
    // Above 2000 times 16 MiB the slice stops growing and the slice count rises past 2000 instead.
    slice = std::clamp<std::uint64_t>(slice, 4096, 16u << 20);
    // createPar2Set rejects a size that is not a multiple of 4. Both clamp limits are multiples of
    // 4, so rounding up cannot leave the range.
    return (slice + 3) / 4 * 4;
}

std::uint64_t par2CreateMinimumMemory(std::uint64_t fileSize) {
    const std::uint64_t sliceSize = par2SliceSizeFor(fileSize);
    // Capping before the cast below keeps the count within 32 bits; createPar2Set refuses a file
    // that needs more slices.
    const std::uint64_t slices = std::min<std::uint64_t>(par2SliceCount(fileSize, sliceSize), kPar2MaxSlices);
    return par2MinimumStripeMemory(sliceSize, static_cast<std::uint32_t>(slices), selectGf16Backend().granule,
                                   par2ThreadCount(0));
}

namespace {

// 0 when the input cannot be sized. A link is sized by opening it, which refuses it inside an
// archive folder.
std::uint64_t inputSize(const std::filesystem::path& input) {
    platform::FileStatus status;
    const int error = platform::fileStatus(input, status);
    if (error == 0 && status.kind == platform::FileStatus::Kind::link) return Par2InputFile(input).size();
    // A folder or other special file gives 0 just as a failed query does.
    return error == 0 && status.kind == platform::FileStatus::Kind::regular ? status.size : 0;
}

}  // namespace

std::vector<std::filesystem::path> Par2::create(const std::filesystem::path& outputDirectory,
                                                const std::vector<std::filesystem::path>& inputs, int redundancyPercent,
                                                const std::function<void(double)>& progress) {
    if (inputs.empty()) throw ToolError("Par2::create called with no inputs");
    if (inputs.size() > 1) {
        throw ToolError("Ostrandvale creates one PAR2 set per file; asked for " + std::to_string(inputs.size()));
    }
    const std::filesystem::path& input = inputs.front();
    const std::uint64_t size = inputSize(input);
    core::ensureDirectory(outputDirectory);
    // The suffix is appended, not swapped for the extension: "a.bin" gives "a.bin.par2", and its
    // volumes are named from "a.bin".
    std::filesystem::path indexFile = outputDirectory / input.filename();
    indexFile += ".par2";
    // Zero also means an empty file, which has no slices to protect.
    if (size == 0) throw ToolError("cannot size input for PAR2 creation: " + core::pathToUtf8(input));

    Par2CreateOptions options;
    options.sliceSize = par2SliceSizeFor(size);
    options.redundancyPercent = redundancyPercent;
    // The cancel check comes before the test for a callback, so cancelling works without one. Its
    // exception leaves through createPar2Set, whose last call, with 1.0, precedes the renaming of
    // the files.
    return createPar2Set(input, indexFile, options, [&progress](double fraction) {
        core::throwIfCancelled("PAR2 creation");
        if (progress) progress(fraction * 100.0);
    });
}

}  // namespace ovl::integrity::par2
