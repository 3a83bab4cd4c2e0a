// Any bytes as the files of a PAR2 set: the input is cut into up to three set files at offsets
// taken from its first bytes, loaded as one set, and checked as verification would before any
// data is read. Nothing may crash, and only ToolError may be thrown; unsafe names, slice sizes and slice
// counts beyond their limits must be refused before anything is sized by them. The same bytes
// loaded through a narrow window (its width taken from the third byte) and with the packet hashes
// taken on worker threads must give the very same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/tool_error.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/par2_packet_bodies.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/par2/par2_workers.h"

namespace {

// The three parts loaded into one set, with or without workers; false when a part is refused.
bool load(ovl::integrity::par2::Par2Set& set, const std::uint8_t* bytes, std::size_t cut1, std::size_t cut2,
          std::size_t rest, ovl::integrity::par2::Par2Workers* workers, std::uint64_t window) {
    try {
        ovl::integrity::par2::addPar2SetBytes(set, bytes, cut1, workers, window);
        ovl::integrity::par2::addPar2SetBytes(set, bytes + cut1, cut2 - cut1, workers, window);
        ovl::integrity::par2::addPar2SetBytes(set, bytes + cut2, rest - cut2, workers, window);
        return true;
    } catch (const ovl::ToolError&) {
        return false;
    }
}

bool sameSet(const ovl::integrity::par2::Par2Set& a, const ovl::integrity::par2::Par2Set& b) {
    return a.mainFound == b.mainFound && a.setId == b.setId && a.damagedPackets == b.damagedPackets &&
           a.recoverySlices == b.recoverySlices && a.recordBytes == b.recordBytes && a.creatorText == b.creatorText &&
           a.fileDescriptions.size() == b.fileDescriptions.size() &&
           a.sliceChecksums.size() == b.sliceChecksums.size() && a.main.recoverableFileIds == b.main.recoverableFileIds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t rest = size - 3;
    std::size_t cut1 = rest == 0 ? 0 : (data[0] * rest) / 255;
    std::size_t cut2 = rest == 0 ? 0 : (data[1] * rest) / 255;
    if (cut2 < cut1) std::swap(cut1, cut2);
    const std::uint64_t window = 64 + std::uint64_t{data[2]} * 4;
    const std::uint8_t* bytes = data + 3;
    static ovl::integrity::par2::Par2Workers workers(3);
    ovl::integrity::par2::Par2Set set;
    ovl::integrity::par2::Par2Set parallel;
    ovl::integrity::par2::Par2Set windowed;
    const bool loaded = load(set, bytes, cut1, cut2, rest, nullptr, UINT64_MAX);
    if (load(parallel, bytes, cut1, cut2, rest, &workers, UINT64_MAX) != loaded || !sameSet(set, parallel))
        std::abort();
    if (load(windowed, bytes, cut1, cut2, rest, &workers, window) != loaded || !sameSet(set, windowed)) std::abort();
    if (!loaded) return 0;
    try {
        if (!set.mainFound) return 0;
        const std::uint64_t sliceSize = set.main.sliceSize;
        if (sliceSize == 0 || sliceSize % 4 != 0 || sliceSize > ovl::integrity::par2::kPar2MaxSliceSize) std::abort();
        ovl::integrity::par2::checkPar2SetFiles(set, {});
        const auto firsts = ovl::integrity::par2::checkPar2SetComplete(set);
        std::uint64_t total = 0;
        for (const auto& id : set.main.recoverableFileIds) {
            const auto& description = set.fileDescriptions.at(id);
            if (firsts.at(id) > ovl::integrity::par2::kPar2MaxSlices) std::abort();
            total += ovl::integrity::par2::par2SliceCount(description.length, set.main.sliceSize);
        }
        if (total > ovl::integrity::par2::kPar2MaxSlices) std::abort();
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
