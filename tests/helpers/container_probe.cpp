// Opens an image file the way a capture does, for tests that must run unelevated.
// Usage: container_probe <image> [<size override>]
//   prints "format=<f> size=<n> sector=<s> bad=<offset>+<length>,..." for the selected source,
//   then, through openCaptureSource (with the size overridden when given), "sha256=<hex>" of
//   every byte read sequentially. A ToolError prints "error=<message>" and exits 2.
#include <cstdio>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/digest.h"
#include "sources/capture_source.h"

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    try {
        ovl::sources::DriveInfo info = ovl::sources::selectImageFileSource(argv[1]);
        std::string bad;
        for (const auto& r : info.knownBadRegions) {
            bad += (bad.empty() ? "" : ",") + std::to_string(r.offset) + "+" + std::to_string(r.length);
        }
        std::printf("format=%s size=%llu sector=%u bad=%s\n", info.containerFormat.c_str(),
                    static_cast<unsigned long long>(info.size), info.sectorSize, bad.c_str());
        if (argc > 2) info.size = std::stoull(argv[2]);
        auto source = ovl::sources::openCaptureSource(info);
        ovl::core::Sha256 hash;
        std::vector<unsigned char> block(16u << 20);
        for (;;) {
            std::uint64_t got = source->read(block.data(), block.size());
            if (got == 0) break;
            hash.update(block.data(), static_cast<std::size_t>(got));
        }
        std::printf("sha256=%s\n", hash.finishHex().c_str());
    } catch (const ovl::ToolError& e) {
        std::printf("error=%s\n", e.what());
        return 2;
    }
    return 0;
}
