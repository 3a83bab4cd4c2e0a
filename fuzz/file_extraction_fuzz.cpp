// The extraction road over arbitrary images: every volume that volume discovery finds and a
// reader opens is planned from its root and, when the plan is small, extracted whole into a
// new folder in memory-backed storage (work_folder.h), report and all; then the folder is
// removed. Everything fails only with ToolError (or a filesystem_error from the host side).
//
// Seed: corpus/file_extraction_fuzz/ (tools/make_archive_fuzz_seeds.sh), 64 KiB FAT12 and ext4
// volumes holding folders, files and a symbolic link, made by mkfs.fat and mcopy, and mke2fs -d.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "files/extraction_plan.h"
#include "files/file_extraction.h"
#include "files/volume_discovery.h"
#include "fs/filesystem_registry.h"
#include "test_support/memory_image_source.h"
#include "work_folder.h"

namespace {

constexpr std::size_t kMaxVolumes = 4;
constexpr std::uint64_t kMaxExtractedBytes = 1 << 20;

void extractVolume(ovl::image::ImageSource& image, ovl::fs::FilesystemReader& reader, std::int32_t number) {
    const ovl::fs::ImageFile root = reader.resolve("");
    ovl::files::ExtractionPlan plan(reader);
    ovl::files::planExtraction(plan, root, 0);
    if (plan.plannedBytes > kMaxExtractedBytes) return;
    const ovl::fuzz::WorkFolder work("ovl-extraction-fuzz");
    const ovl::files::ExtractionTotals totals =
        ovl::files::extractFiles(image, reader, root, work.path() / "out", std::string(64, '0'), number);
    if (totals.bytes > plan.plannedBytes || totals.incompleteFiles > totals.files ||
        totals.incompleteStreams > totals.streams) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovl::test::MemoryImageSource image(std::vector<std::uint8_t>(data, data + size));
    std::vector<ovl::volumes::ImageVolume> volumes;
    try {
        volumes = ovl::files::discoverImageVolumes(image, 512);
    } catch (const ovl::ToolError&) {
        return 0;
    }
    for (std::size_t i = 0; i < volumes.size() && i < kMaxVolumes; ++i) {
        try {
            const std::unique_ptr<ovl::fs::FilesystemReader> reader = ovl::fs::openVolumeReader(image, volumes[i]);
            extractVolume(image, *reader, volumes[i].number);
        } catch (const ovl::ToolError&) {
        } catch (const std::filesystem::filesystem_error&) {
        }
    }
    return 0;
}
