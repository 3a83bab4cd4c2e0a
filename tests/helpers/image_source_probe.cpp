// Reads byte ranges of an archive's raw image through the reading road's image source, for the
// end-to-end tests:
//   image_source_probe <archive dir> <offset> <length> [<offset> <length> ...]
// Writes the bytes of every range, in order, to standard output. A failure prints its message
// to standard error and exits 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "image/archive_image_source.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::fputs("usage: image_source_probe <archive dir> <offset> <length> [<offset> <length> ...]\n", stderr);
        return 1;
    }
    try {
        ovl::image::ArchiveImageSource image(argv[1]);
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::uint64_t offset = std::strtoull(argv[i], nullptr, 10);
            const std::uint64_t length = std::strtoull(argv[i + 1], nullptr, 10);
            std::vector<std::uint8_t> bytes(length);
            image.read(offset, bytes.data(), length);
            std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
