// Walks every folder of one volume of an archive's image and prints one line per entry, as
// `fls -r -p` does for a raw image: the reading path of catalog-files without its hashing.
// With "trusted", the chunk files are taken as the capture that wrote them does (not hashed, frames
// served as they are decoded and checked at the end), as the capture's catalog worker reads them.
// Usage: volume_walk_run <archive-dir> <volume-number> [trusted]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "files/volume_discovery.h"
#include "fs/filesystem_registry.h"
#include "image/archive_image_source.h"

namespace {

void walk(ovl::fs::FilesystemReader& reader, const ovl::fs::ImageFile& directory, std::size_t& refused) {
    for (const ovl::fs::ImageFile& entry : reader.list(directory)) {
        std::printf("%c %llu\t%s\n", entry.directory ? 'd' : 'r', static_cast<unsigned long long>(entry.identity),
                    entry.path.c_str());
        if (!entry.unsupportedReason.empty()) {
            ++refused;
        } else if (entry.directory) {
            walk(reader, entry, refused);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool trusted = argc == 4 && std::string(argv[3]) == "trusted";
    if (argc != 3 && !trusted) {
        std::fprintf(stderr, "usage: volume_walk_run <archive-dir> <volume-number> [trusted]\n");
        return 2;
    }
    try {
        const auto started = std::chrono::steady_clock::now();
        ovl::image::ArchiveImageSource image(argv[1]);
        if (trusted) image.trustChunkDigests();
        const int number = std::atoi(argv[2]);
        for (const ovl::volumes::ImageVolume& volume : ovl::files::discoverImageVolumes(image, 512)) {
            if (volume.number != number) continue;
            auto reader = ovl::fs::openVolumeReader(image, volume);
            std::size_t refused = 0;
            walk(*reader, reader->resolve(""), refused);
            std::fprintf(stderr, "entries with an unsupported reason: %zu\n", refused);
            const auto walked = std::chrono::steady_clock::now();
            std::fprintf(stderr, "decoded MiB by the walk: %llu\n",
                         static_cast<unsigned long long>(image.statistics().decodedBytes >> 20));
            if (trusted) image.requireServedFramesComplete();
            const auto checked = std::chrono::steady_clock::now();
            std::fprintf(stderr, "walk %.2f s, frame checks after it %.2f s\n",
                         std::chrono::duration<double>(walked - started).count(),
                         std::chrono::duration<double>(checked - walked).count());
            const auto stats = image.statistics();
            std::fprintf(stderr, "decoded MiB: %llu, windows decoded: %llu, frame starts: %llu\n",
                         static_cast<unsigned long long>(stats.decodedBytes >> 20),
                         static_cast<unsigned long long>(stats.windowsDecoded),
                         static_cast<unsigned long long>(stats.frameStarts));
            return 0;
        }
        std::fprintf(stderr, "volume not found\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
