#include "commands/extract.h"

#include <system_error>

#include "archive/archive_folder_check.h"
#include "archive/archive_path_rules.h"
#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "integrity/raw_image_extraction.h"
#include "platform/folder_boundary.h"

namespace ovl::commands {

void extractAndAnnounce(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath, bool salvage,
                        integrity::SalvageReport* report) {
    integrity::SalvageReport local;
    integrity::extractRawImage(archiveDir, outputPath, salvage ? (report != nullptr ? report : &local) : nullptr);
    core::logInfo("Extracted raw image: " + core::pathToUtf8(outputPath));
}

namespace {

struct ExtractOptions {
    bool salvage = false;
};

constexpr CommandOption<ExtractOptions> kExtractOptions[] = {
    {"--salvage", &ExtractOptions::salvage},
};

}  // namespace

int cmdExtract(const Args& args) {
    ExtractOptions options;
    parsePositionalsAndOptions(args, 2, kExtractOptions, "extract requires <archive-dir> and <output.img>", options);
    const bool salvage = options.salvage;
    const std::filesystem::path archiveDir = folderArgument(args[2]);
    const std::filesystem::path outputPath = fileArgument(args[3]);
    archive::requireArchiveFolder(archiveDir);
    // A reading command leaves the archive as it found it: an image (or its gaps file) inside it
    // would be a file its checksum list does not know.
    if (archive::isPathInside(outputPath, archiveDir)) {
        throw ToolError("output image lies inside the archive directory: " + core::pathToUtf8(outputPath));
    }
    integrity::SalvageReport report;
    extractAndAnnounce(archiveDir, outputPath, salvage, &report);

    if (salvage && report.framesLost != 0) {
        core::logWarn("Salvage: " + std::to_string(report.framesLost) + " frame(s), " +
                      core::formatByteSize(report.bytesLost) + ", are zeros in the image; listed in " +
                      core::pathToUtf8(report.gapsFile));
    } else if (salvage && report.imageHashMatches) {
        core::logInfo("Salvage: every frame decoded; the image matches the manifest");
    }
    if (core::porcelainMode()) {
        platform::FileStatus output;
        const bool sized = platform::fileStatusFollowingLinks(outputPath, output) == 0 &&
                           output.kind == platform::FileStatus::Kind::regular;
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "extract");
        core::appendStringField(event, "output", core::pathToUtf8(outputPath));
        core::appendUnsignedField(event, "size_bytes", sized ? output.size : 0);
        core::appendBoolField(event, "salvage", salvage);
        core::appendUnsignedField(event, "chunks_damaged", salvage ? report.chunksDamaged : 0);
        core::appendUnsignedField(event, "frames_lost", salvage ? report.framesLost : 0);
        core::appendUnsignedField(event, "bytes_lost", salvage ? report.bytesLost : 0);
        core::appendBoolField(event, "image_hash_matches", salvage ? report.imageHashMatches : true);
        core::appendStringField(event, "gaps_file", salvage ? core::pathToUtf8(report.gapsFile) : std::string());
        core::emitEvent(event);
    }
    // An image that differs from the manifest's hash is not the captured disk, even when no
    // frame was lost (a chunk whose hash was never recorded decoded to other bytes): a caller
    // that reads only the exit code must not take it for the original.
    if (salvage && (report.framesLost != 0 || !report.imageHashMatches)) return 2;
    return 0;
}

std::vector<std::string_view> extractOptionWords() { return optionWords(kExtractOptions); }

}  // namespace ovl::commands
