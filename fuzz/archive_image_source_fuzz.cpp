// Any bytes as a chunk file that the manifest vouches for: the first 4 bytes give the raw size
// the manifest records (at most 1 MiB), the rest is the chunk. Every read of the image returns
// its bytes or throws ToolError, and a chunk that decodes serves the same bytes whatever the
// order of the reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/byte_order.h"
#include "core/digest.h"
#include "image/archive_image_source.h"
#include "work_folder.h"

namespace {

// The run's own folder, made once and removed at exit; each input replaces the chunk in it.
const std::filesystem::path& folder() {
    static const ovl::fuzz::WorkFolder work("ovl-image-source-fuzz");
    return work.path();
}

bool readAll(ovl::image::ArchiveImageSource& image, std::uint64_t step, std::vector<std::uint8_t>& out) {
    out.assign(image.size(), 0);
    try {
        for (std::uint64_t at = 0; at < image.size(); at += step) {
            image.read(at, out.data() + at, std::min(step, image.size() - at));
        }
        return true;
    } catch (const ovl::ToolError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t raw = ovl::core::loadLe32(data) % (std::uint64_t{1} << 20) + 1;
    const std::filesystem::path chunk = folder() / "image.img.zst.part0001";
    {
        std::ofstream out(chunk, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 4), static_cast<std::streamsize>(size - 4));
    }
    ovl::archive::ArchiveManifest manifest;
    manifest.integrity.raw_image_size = raw;
    manifest.format.frame_span_bytes = raw > 4096 ? 4096 : 0;
    manifest.chunks.push_back({"image.img.zst.part0001", size - 4, raw, ovl::core::sha256Hex(data + 4, size - 4)});

    ovl::image::ArchiveImageSource forward(folder(), manifest);
    std::vector<std::uint8_t> first;
    const bool decoded = readAll(forward, 4096, first);
    ovl::image::ArchiveImageSource again(folder(), manifest);
    std::vector<std::uint8_t> second;
    if (readAll(again, 1000, second) != decoded) std::abort();
    if (decoded && first != second) std::abort();
    return 0;
}
