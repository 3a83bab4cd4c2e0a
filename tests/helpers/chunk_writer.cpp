// Compresses a file into chunk parts the way a capture does, and prints what the sink reported:
//   chunk_writer <input> <archive-dir> <chunk bytes> <frame span bytes> <level> <workers>
// Lines: "in-flight <raw offset> <partial name> <final name> <intended> <partial existed 0|1>"
// and "commit <name> <compressed size> <raw covered> <sha256>".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/encode/framed_chunk_writer.h"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: chunk_writer <input> <dir> <chunk> <span> <level> <workers>\n");
        return 64;
    }
    try {
        const std::filesystem::path input = argv[1];
        const std::filesystem::path dir = argv[2];
        const std::uint64_t size = std::filesystem::file_size(input);
        ovl::capture::ZstdEncoderSettings settings;
        settings.level = std::atoi(argv[5]);
        settings.workers = std::atoi(argv[6]);
        settings.long_distance = true;
        ovl::capture::FramedChunkWriter writer(
            settings, std::strtoull(argv[4], nullptr, 10), dir, std::strtoull(argv[3], nullptr, 10), "image.img.zst",
            size, {},
            [&dir](std::uint64_t offset, const std::string& partial, const std::string& final, std::uint64_t intended) {
                std::printf("in-flight %llu %s %s %llu %d\n", static_cast<unsigned long long>(offset), partial.c_str(),
                            final.c_str(), static_cast<unsigned long long>(intended),
                            std::filesystem::exists(dir / partial) ? 1 : 0);
            },
            [](const ovl::archive::ChunkRecord& r) {
                std::printf("commit %s %llu %llu %s\n", r.filename.c_str(),
                            static_cast<unsigned long long>(r.compressed_size),
                            static_cast<unsigned long long>(r.raw_covered), r.sha256.c_str());
            });
        std::ifstream in(input, std::ios::binary);
        std::vector<char> block(16 << 20);
        for (;;) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            writer.write(block.data(), got);
        }
        writer.finish();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
