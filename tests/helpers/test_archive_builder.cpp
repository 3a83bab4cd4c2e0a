// Builds a complete archive that a verify pass accepts, for the end-to-end tests and the bench:
//   test_archive_builder <dir> [--raw-size N] [--chunk-size N] [--frame-span N] [--redundancy N]
//                              [--no-par2]
// Prints the manifest's raw image SHA-256. Failures print the error and exit 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "../test_support/test_archive.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(
            "usage: test_archive_builder <dir> [--raw-size N] [--chunk-size N] [--frame-span N] "
            "[--redundancy N] [--no-par2]\n",
            stderr);
        return 1;
    }
    ovl::test::TestArchiveOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "--no-par2") {
            options.par2 = false;
        } else if (word == "--raw-size" && hasValue) {
            options.rawSize = std::strtoull(argv[++i], nullptr, 10);
        } else if (word == "--chunk-size" && hasValue) {
            options.chunkSize = std::strtoull(argv[++i], nullptr, 10);
        } else if (word == "--frame-span" && hasValue) {
            options.frameSpan = std::strtoull(argv[++i], nullptr, 10);
        } else if (word == "--redundancy" && hasValue) {
            options.par2Redundancy = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", word.c_str());
            return 1;
        }
    }
    try {
        const auto archive = ovl::test::buildTestArchive(argv[1], options);
        std::printf("%s\n", archive.manifest.integrity.raw_image_sha256.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
