/*
 * Lists the volumes of an archive's image, lists one directory of a volume, or copies a file or
 * folder out of it. cmdBrowse drives all three along one chain: the archive becomes an image
 * source, the source yields volumes, a chosen volume gets a filesystem reader, and the reader
 * resolves the path to an entry. A run without a volume number ends after the volume list.
 * Extraction checks its output folder before volume discovery starts. Refusals leave as ToolError,
 * while listings go out as porcelain events or as escaped text lines.
 */
#include "commands/browse.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/tool_error.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "files/file_extraction.h"
#include "files/volume_discovery.h"
#include "fs/filesystem_registry.h"
#include "fs/image_path.h"
#include "fs/path_walk.h"
#include "image/archive_image_source.h"
#include "platform/folder_boundary.h"
#include "platform/path_resolution.h"

namespace ovl::commands {
namespace {

constexpr std::uint64_t kMaxVolumeNumber = 256;
constexpr std::string_view kExtractionOutput = "the extraction output";

// Both stay unset unless given, because cmdBrowse picks the mode from what is missing: no volume
// means list the volumes, which a default number could not express.
struct BrowseRequest {
    std::optional<std::int32_t> volume;
    std::optional<std::string> path;
};

void readVolumeNumber(std::size_t& i, const Args& args, BrowseRequest& request) {
    const std::uint64_t number = parseUnsignedOption(i, args);
    // The range is tested on the unsigned 64-bit value, so the narrowing cast below cannot change
    // it. The message spells out 256 and has to follow any change of kMaxVolumeNumber.
    if (number < 1 || number > kMaxVolumeNumber) throw ToolError("volume number must be between 1 and 256");
    request.volume = static_cast<std::int32_t>(number);
}

constexpr CommandOption<BrowseRequest> kBrowseOptions[] = {
    {"--volume", &readVolumeNumber},
    {"--path", &BrowseRequest::path},
};

// The count of leading folders is 2 for extraction and 1 for browsing. cmdBrowse relies on it when
// it indexes args[2] and, for extraction only, args[3].
BrowseRequest parseBrowseArguments(const Args& args, bool extract) {
    BrowseRequest request;
    if (extract) {
        parsePositionalsAndOptions(
            args, 2, kBrowseOptions,
            "extract-files requires <archive-dir> <new-output-dir> --volume N --path <file-or-folder>", request);
    } else {
        parsePositionalsAndOptions(args, 1, kBrowseOptions, "browse requires <archive-dir>", request);
    }
    return request;
}

// The output folder, and every folder above it that exists, must be another object than the
// archive directory: an extraction into the archive would add files its checksum list does not
// know. Compared by identity, so another spelling or a link to the archive is caught too.
void requireOutsideArchive(const std::filesystem::path& archive, const std::filesystem::path& output) {
    const std::filesystem::path archiveDir = platform::canonicalPath(archive);
    platform::FileStatus archiveStatus;
    // Without the archive's own device and node there is nothing to compare against, so a failure
    // here refuses the output instead of skipping the check.
    if (const int failed = platform::fileStatusFollowingLinks(archiveDir, archiveStatus); failed != 0) {
        core::refuseUnreachableOutput(archiveDir, kExtractionOutput, std::error_code(failed, std::generic_category()));
    }
    std::error_code error;
    // The output normally does not exist yet, hence the weak form, which accepts missing trailing
    // parts. Links are resolved before the walk because parent_path() works on the text alone:
    // from an unresolved link it would climb the folders holding the link, not those holding its
    // target.
    const std::filesystem::path start = platform::weaklyCanonicalPath(std::filesystem::absolute(output), error);
    if (error) core::refuseUnreachableOutput(output, kExtractionOutput, error);
    // Climbs from the output towards the root. With the archive at /a/b and the output /a/b/new,
    // the first step finds nothing at /a/b/new, the second matches /a/b and throws.
    for (std::filesystem::path at = start; !at.empty(); at = at.parent_path()) {
        platform::FileStatus status;
        if (const int failed = platform::fileStatusFollowingLinks(at, status); failed != 0) {
            core::refuseUnreachableOutput(at, kExtractionOutput, std::error_code(failed, std::generic_category()));
        }
        // A missing folder has no identity to compare and is passed over. Device and node must
        // both match, since a node number is unique only within its device.
        if (status.kind != platform::FileStatus::Kind::missing && status.device == archiveStatus.device &&
            status.node == archiveStatus.node) {
            throw ToolError("extraction output must be outside the archive");
        }
        // The parent of a root path is the root itself and never becomes empty, so the loop
        // condition alone would not end the walk.
        if (at == at.root_path() || !at.has_relative_path()) break;
    }
}

// The offset appears only in the porcelain event; the text line gives number, filesystem and a
// formatted size. An empty vector prints nothing and is no error.
void showVolumes(const std::vector<volumes::ImageVolume>& volumes) {
    for (const volumes::ImageVolume& volume : volumes) {
        if (core::porcelainMode()) {
            std::string e = core::beginEvent("image-volume");
            core::appendIntField(e, "number", volume.number);
            core::appendUnsignedField(e, "offset", volume.offset);
            core::appendUnsignedField(e, "length", volume.length);
            core::appendStringField(e, "filesystem", volume.filesystem);
            core::emitEvent(e);
        } else {
            core::writeStandardOutput(std::to_string(volume.number) + "  " +
                                      core::escapeControlCharacters(volume.filesystem) + "  " +
                                      core::formatByteSize(volume.length) + "\n");
        }
    }
}

// The event carries every field, also a zero stream count or an empty reason, while the text line
// adds those two only when they say something. An entry with an unsupported reason is still
// listed, not dropped.
void showEntries(const std::vector<fs::ImageFile>& entries) {
    for (const fs::ImageFile& entry : entries) {
        if (core::porcelainMode()) {
            std::string e = core::beginEvent("image-file");
            core::appendStringField(e, "path", entry.path);
            core::appendBoolField(e, "directory", entry.directory);
            core::appendUnsignedField(e, "size", entry.size);
            core::appendStringField(e, "unsupported_reason", entry.unsupportedReason);
            core::appendUnsignedField(e, "named_streams", entry.namedStreamCount);
            core::emitEvent(e);
            continue;
        }
        // Names come from the image's file system: shown as the log shows a path.
        std::string line = (entry.directory ? "DIR   " : "FILE  ") + core::escapeControlCharacters(entry.path) + "  " +
                           std::to_string(entry.size);
        if (entry.namedStreamCount > 0) line += "  [" + std::to_string(entry.namedStreamCount) + " named streams]";
        if (!entry.unsupportedReason.empty()) {
            line += "  [" + core::escapeControlCharacters(entry.unsupportedReason) + "]";
        }
        core::writeStandardOutput(line + "\n");
    }
}

// Finds the volume by its number, not its position in the vector. The loop runs to the end, so the
// last one would win if two shared a number.
std::unique_ptr<fs::FilesystemReader> openReader(image::ImageSource& source,
                                                 const std::vector<volumes::ImageVolume>& volumes,
                                                 std::int32_t number) {
    const volumes::ImageVolume* volume = nullptr;
    for (const volumes::ImageVolume& v : volumes) {
        if (v.number == number) volume = &v;
    }
    if (volume == nullptr) throw ToolError("volume number not found; run browse without --volume to list volumes");
    // A volume can be discovered and listed although no reader handles its filesystem. The
    // filesystem text then opens the error message, so it should read well there.
    if (!fs::hasFilesystemReader(volume->filesystem)) {
        throw ToolError(volume->filesystem + "; use whole-image extract or mounting for this volume");
    }
    return fs::openVolumeReader(source, *volume);
}

// The entries of the directory at `path`. A file has none, and each reader's listing of one fails
// in its own words, some of which read as damage: the refusal names the path instead.
std::vector<fs::ImageFile> listDirectory(fs::FilesystemReader& reader, const fs::ImageFile& entry,
                                         const std::string& path) {
    if (!entry.directory) throw ToolError(std::string(fs::kPathNotDirectory) + path);
    return reader.list(entry);
}

// The image path of --path as the readers take it. A path the rule refuses (one that ends in a
// slash, say) is named after the rule's words, as the user typed it.
std::string imagePathOf(const std::string& given) {
    try {
        return fs::normalizeImagePath(given);
    } catch (const ToolError& e) {
        throw ToolError(std::string(e.what()) + ": " + given);
    }
}

void showBrowseNote(fs::FilesystemReader& reader) {
    const std::string note = reader.browseNote();
    if (!note.empty()) core::logInfo(note);
}

int reportExtraction(const std::string& output, const files::ExtractionTotals& totals) {
    std::string e = core::beginEvent("result");
    core::appendStringField(e, "cmd", "extract-files");
    core::appendStringField(e, "output", output);
    core::appendUnsignedField(e, "files", totals.files);
    core::appendUnsignedField(e, "incomplete_files", totals.incompleteFiles);
    core::appendUnsignedField(e, "bytes", totals.bytes);
    core::appendUnsignedField(e, "streams", totals.streams);
    core::appendUnsignedField(e, "incomplete_streams", totals.incompleteStreams);
    core::emitEvent(e);
    core::logInfo("Extracted " + std::to_string(totals.files) + " files; " + std::to_string(totals.incompleteFiles) +
                  " incomplete. Extracted " + std::to_string(totals.streams) + " named streams; " +
                  std::to_string(totals.incompleteStreams) +
                  " incomplete. See extraction-report.ndjson in the output folder.");
    // The conditional applies to the whole "or": one incomplete stream gives 2 even when every
    // file was copied whole.
    return totals.incompleteFiles > 0 || totals.incompleteStreams > 0 ? 2 : 0;
}

}  // namespace

int cmdBrowse(const Args& args, bool extract) {
    const BrowseRequest request = parseBrowseArguments(args, extract);
    // Extraction needs both options. Browsing accepts a volume with or without a path, or neither
    // option; a path alone is refused because it names no volume to look in.
    const bool selected = extract ? request.volume && request.path : request.volume || !request.path;
    if (!selected) throw ToolError("select --volume N and --path (use / for the root)");
    // The "/" default serves browsing only, as extraction without a path was refused above. A
    // malformed path fails here, before the archive is opened.
    const std::string path = imagePathOf(request.path.value_or("/"));
    const std::filesystem::path archive = folderArgument(args[2]);
    const std::filesystem::path output = extract ? folderArgument(args[3]) : std::filesystem::path();
    image::ArchiveImageSource source(archive);
    if (extract) {
        // Refused before the image is read; whether the folder is new and may be made is known
        // only when it is made.
        requireOutsideArchive(archive, output);
        core::requireOutputFolder(output, kExtractionOutput);
    }

    // Listing and selection share this discovery, so a number shown by a plain browse is the one
    // --volume looks up. The sector size is the source drive's, as recorded in the manifest.
    const std::vector<volumes::ImageVolume> volumes =
        files::discoverImageVolumes(source, source.manifest().source_drive.sector_size);
    if (!request.volume) {
        showVolumes(volumes);
        return 0;
    }
    // Declared after source and volumes and therefore destroyed before them, so whatever the
    // reader keeps of either stays valid for its whole life.
    const std::unique_ptr<fs::FilesystemReader> reader = openReader(source, volumes, *request.volume);
    const fs::ImageFile entry = reader->resolve(path);
    if (!extract) {
        // After the listing, so that the note can name what the listing had to escape.
        const std::vector<fs::ImageFile> entries = listDirectory(*reader, entry, path);
        showBrowseNote(*reader);
        showEntries(entries);
        return 0;
    }
    // Logged before the copying starts, so the note comes ahead of the totals.
    showBrowseNote(*reader);
    const files::ExtractionTotals totals = files::extractFiles(
        source, *reader, entry, output, source.manifest().integrity.raw_image_sha256, *request.volume);
    return reportExtraction(core::pathToUtf8(output), totals);
}

std::vector<std::string_view> browseOptionWords() { return optionWords(kBrowseOptions); }

}  // namespace ovl::commands
