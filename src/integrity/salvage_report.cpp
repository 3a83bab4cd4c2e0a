#include "integrity/salvage_report.h"

#include "core/atomic_file.h"

namespace ovl::integrity {

std::filesystem::path salvageGapsPath(const std::filesystem::path& outputPath) {
    // A bare output name lies in the current folder; the atomic writer needs that folder named.
    std::filesystem::path gaps = outputPath.has_parent_path() ? outputPath : std::filesystem::path(".") / outputPath;
    gaps += ".salvage-gaps.txt";
    return gaps;
}

std::string renderSalvageGaps(const SalvageReport& report) {
    std::string text =
        "# Ostrandvale salvage: stretches of the image that could not be decoded\n"
        "# and are zeros in the output. Columns: raw_offset raw_length chunk frame reason\n";
    if (report.gaps.empty()) text += "# no gaps: every frame decoded\n";
    for (const SalvageGap& gap : report.gaps) {
        text += std::to_string(gap.rawOffset) + ' ' + std::to_string(gap.rawLength) + ' ' + gap.chunk + ' ' +
                std::to_string(gap.frame) + ' ' + gap.reason + '\n';
    }
    // A comment: the chunk's bytes are in the image, not zeros.
    for (const std::string& chunk : report.unprovenChunks) {
        text += "# " + chunk + ": " + std::string(kUnprovenChunk) + "; the image's SHA-256 " +
                (report.imageHashMatches ? "matches" : "does not match") + " raw_image_sha256\n";
    }
    return text;
}

void writeSalvageGapsFile(const std::filesystem::path& path, const SalvageReport& report) {
    core::writeStringAtomically(path, renderSalvageGaps(report), "salvage gaps");
}

}  // namespace ovl::integrity
