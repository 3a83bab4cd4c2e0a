#include "commands/extract.h"

#include <system_error>

#include "archive/path_containment.h"
#include "commands/option_table.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "base/tool_error.h"
#include "integrity/raw_image_extraction.h"

namespace ovl {

void extractAndAnnounce(const std::filesystem::path& archiveDir, const std::filesystem::path& outputPath, bool salvage,
                        SalvageReport* report) {
    SalvageReport local;
    extractRawImage(archiveDir, outputPath, salvage ? (report != nullptr ? report : &local) : nullptr);
    logInfo("Extracted raw image: " + pathToUtf8(outputPath));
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
    if (args.size() < 4) throw ToolError("extract requires <archive-dir> and <output.img>");
    ExtractOptions options;
    parseCommandOptions(args, 4, kExtractOptions, options);
    const bool salvage = options.salvage;
    const std::filesystem::path archiveDir = pathFromUtf8(args[2]);
    const std::filesystem::path outputPath = pathFromUtf8(args[3]);
    // A reading command leaves the archive as it found it: an image (or its gaps file) inside it
    // would be a file its checksum list does not know.
    if (liesWithin(outputPath, archiveDir)) {
        throw ToolError("output image lies inside the archive directory: " + pathToUtf8(outputPath));
    }
    SalvageReport report;
    extractAndAnnounce(archiveDir, outputPath, salvage, &report);

    if (salvage && report.framesLost != 0) {
        logWarn("Salvage: " + std::to_string(report.framesLost) + " frame(s), " + formatByteSize(report.bytesLost) +
                ", are zeros in the image; listed in " + pathToUtf8(report.gapsFile));
    } else if (salvage && report.imageHashMatches) {
        logInfo("Salvage: every frame decoded; the image matches the manifest");
    }
    if (porcelainMode()) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(outputPath, error);
        std::string event = beginEvent("result");
        appendStringField(event, "cmd", "extract");
        appendStringField(event, "output", pathToUtf8(outputPath));
        appendUnsignedField(event, "size_bytes", error ? 0 : static_cast<std::uint64_t>(size));
        appendBoolField(event, "salvage", salvage);
        appendUnsignedField(event, "chunks_damaged", salvage ? report.chunksDamaged : 0);
        appendUnsignedField(event, "frames_lost", salvage ? report.framesLost : 0);
        appendUnsignedField(event, "bytes_lost", salvage ? report.bytesLost : 0);
        appendBoolField(event, "image_hash_matches", salvage ? report.imageHashMatches : true);
        appendStringField(event, "gaps_file", salvage ? pathToUtf8(report.gapsFile) : std::string());
        emitEvent(event);
    }
    // An image that differs from the manifest's hash is not the captured disk, even when no
    // frame was lost (a chunk whose hash was never recorded decoded to other bytes): a caller
    // that reads only the exit code must not take it for the original.
    if (salvage && (report.framesLost != 0 || !report.imageHashMatches)) return 2;
    return 0;
}

}  // namespace ovl
