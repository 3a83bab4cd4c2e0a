// Any bytes as a damaged chunk and its image.index: salvage writes exactly the chunk's recorded
// raw length whatever the frames and the index say, and fails only with ToolError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/manifest_writer.h"
#include "base/tool_error.h"
#include "core/digest.h"
#include "integrity/raw_image_extraction.h"
#include "work_folder.h"

namespace {

// The run's own folder, made once and removed at exit; each input replaces the files in it.
const std::filesystem::path& workFolder() {
    static const ovl::fuzz::WorkFolder work("ovl-salvage-fuzz");
    return work.path();
}

void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

// Input: two bytes of raw length (in 16-byte units), two bytes of frame span (the same), two
// bytes of index length, the index text, then the chunk file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::uint64_t rawCovered = (std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8) * 16;
    const std::uint64_t frameSpan = (std::uint64_t{data[2]} | std::uint64_t{data[3]} << 8) * 16;
    const std::size_t indexLength = std::min<std::size_t>(data[4] | std::size_t{data[5]} << 8, size - 6);
    const std::filesystem::path dir = workFolder() / "archive";
    std::filesystem::create_directories(dir);
    writeFile(dir / "image.index", data + 6, indexLength);
    // Salvage reads an index only when MANIFEST.sha256 vouches for it.
    ovl::core::Sha256 indexHash;
    indexHash.update(data + 6, indexLength);
    const std::string listLine = indexHash.finishHex() + "  image.index\n";
    writeFile(dir / "MANIFEST.sha256", reinterpret_cast<const std::uint8_t*>(listLine.data()), listLine.size());
    writeFile(dir / "image.img.zst.part0001", data + 6 + indexLength, size - 6 - indexLength);

    ovl::archive::ArchiveManifest manifest;
    manifest.format.frame_span_bytes = frameSpan;
    manifest.integrity.raw_image_size = rawCovered;
    manifest.integrity.raw_image_sha256 = std::string(64, '0');
    manifest.chunks.push_back({"image.img.zst.part0001", size - 6 - indexLength, rawCovered, std::string(64, '1')});
    ovl::archive::writeManifest(dir, manifest);

    const std::filesystem::path output = workFolder() / "out.img";
    ovl::integrity::SalvageReport report;
    try {
        ovl::integrity::extractRawImage(dir, output, &report);
        if (std::filesystem::file_size(output) != rawCovered || report.chunksDamaged != 1) std::abort();
        std::uint64_t lost = 0;
        for (const auto& gap : report.gaps) lost += gap.rawLength;
        if (lost != report.bytesLost || lost > rawCovered) std::abort();
    } catch (const ovl::ToolError&) {
    }
    return 0;
}
