#include "capture/journal/journal_option_rules.h"

#include <string>
#include <variant>

#include "archive/format_limits.h"
#include "archive/provenance_fields.h"
#include "base/tool_error.h"
#include "capture/journal/capture_journal.h"
#include "capture/journal/source_map_regions.h"
#include "capture/options/capture_option_table.h"
#include "capture/options/option_limits.h"
#include "capture/options/rescue_mode.h"
#include "core/paths.h"
#include "core/text.h"
#include "sources/consistency_mode.h"

namespace ovl::capture {
namespace {

// The only compression the encoder writes; the manifest names what the journal says.
constexpr std::string_view kCompression = "zstd";

// The longest name a folder entry may have: --map names a file, and so never more.
constexpr std::size_t kMaxFileNameBytes = 255;

std::string key(std::string_view name) { return "capture journal options." + std::string(name); }

void requireUtf8(std::string_view name, std::string_view word, const std::string& value) {
    if (core::isValidUtf8(value)) return;
    throw ToolError(key(name) + " is not valid UTF-8 text; it must be, as " + std::string(word) + " must be");
}

// The image's format goes into the manifest as its container_format: only a word the image
// readers give, and none for a drive.
void requireImageFormatWord(const CaptureJournal& journal) {
    const std::string& word = journal.options.source_image_format;
    static constexpr std::string_view kWords[] = {"raw", "vhd-fixed", "vhd-dynamic", "vhdx", "e01"};
    if (journal.source.bus_type != "ImageFile") {
        if (word.empty()) return;
        throw ToolError(key("source_image_format") + " is \"" + word +
                        "\" but the source is a drive; it must be empty for a drive");
    }
    // Journals of captures made before the format was recorded have none.
    for (std::string_view known : kWords) {
        if (word == known) return;
    }
    if (word.empty()) return;
    throw ToolError(key("source_image_format") + " is \"" + word +
                    "\"; it must be one of raw, vhd-fixed, vhd-dynamic, vhdx and e01, the formats of image files "
                    "this program reads");
}

// The image's path and its map's name go into the manifest's [source_image] table: the path the
// capture reads from, and the file name of the map it was given, or nothing for a drive.
void requireImagePaths(const CaptureJournal& journal) {
    const CaptureJournalOptions& o = journal.options;
    if (journal.source.bus_type != "ImageFile") {
        if (!o.source_image.empty()) {
            throw ToolError(key("source_image") + " is \"" + o.source_image +
                            "\" but the source is a drive; it must be empty for a drive");
        }
        if (!o.source_map.empty() || !o.source_map_path.empty()) {
            throw ToolError(key(o.source_map.empty() ? "source_map_path" : "source_map") +
                            " names a ddrescue map but the source is a drive; it must be empty for a drive, as "
                            "--map is only taken with --from-image");
        }
        return;
    }
    requireUtf8("source_image", "--from-image", o.source_image);
    if (o.source_image != journal.source.device_path) {
        throw ToolError(key("source_image") + " is \"" + o.source_image + "\" but source.device_path is \"" +
                        journal.source.device_path + "\"; both must name the image file --from-image gave");
    }
    requireUtf8("source_map", "--map", o.source_map);
    requireUtf8("source_map_path", "--map", o.source_map_path);
    // Journals of earlier versions name the map without its folder.
    const std::string name =
        o.source_map_path.empty() ? o.source_map : core::pathToUtf8(core::pathFromUtf8(o.source_map_path).filename());
    // The manifest and SUMMARY.txt record it: held to a name a folder can hold, so that a journal
    // that only names the map cannot put more there than --map would have.
    if (o.source_map.size() > kMaxFileNameBytes) {
        throw ToolError(key("source_map") + " is " + std::to_string(o.source_map.size()) +
                        " bytes long; it must be the file name of the ddrescue map --map gave, at most " +
                        std::to_string(kMaxFileNameBytes) + " bytes");
    }
    const bool plainName =
        name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." && name != "..";
    // Each refusal says what stands: a path without its name, a name that is not the path's, or
    // a name that is no file name.
    const std::string path = core::escapeControlCharacters(o.source_map_path);
    if (o.source_map.empty() && !o.source_map_path.empty()) {
        throw ToolError(key("source_map_path") + " is \"" + path +
                        "\" but the journal has no options.source_map: put the map's file name back as "
                        "options.source_map, or remove source_map_path if the capture had no map");
    }
    if (o.source_map != name) {
        throw ToolError(key("source_map") + " is \"" + core::escapeControlCharacters(o.source_map) +
                        "\" but options.source_map_path is \"" + path +
                        "\"; source_map must be the file name that path ends in, that of the ddrescue map --map "
                        "gave");
    }
    if (!plainName) {
        throw ToolError(key("source_map") + " is \"" + core::escapeControlCharacters(o.source_map) +
                        "\"; it must be the file name of the ddrescue map --map gave (options.source_map_path), "
                        "or empty without a map");
    }
    // A capture given --map records where the map is; a journal of an earlier version names it
    // alone, beside the regions imported from it. A name with neither may be a map the capture
    // never had, which the manifest and SUMMARY.txt would name as the source of its unreadable
    // regions, or that of an earlier journal whose map had no unfinished region: only the user
    // can tell which.
    if (!o.source_map.empty() && o.source_map_path.empty() && sourceMapRegions(journal).empty()) {
        throw ToolError(key("source_map") + " is \"" + core::escapeControlCharacters(o.source_map) +
                        "\" but the journal neither says where that map is (options.source_map_path) nor holds a "
                        "region imported from it: remove the source_map line from the journal if the capture was "
                        "made without --map, or else add the map's full path to it as options.source_map_path");
    }
}

// The texts go into the manifest as they stand, as the options' own texts do.
void requireUtf8Texts(const CaptureJournalOptions& o) {
    for (const capture_options::CaptureOption& option : capture_options::table()) {
        if (option.form != capture_options::ValueForm::text || option.journal.key.empty()) continue;
        if (const auto* member = std::get_if<std::string CaptureJournalOptions::*>(&option.journal.member)) {
            requireUtf8(option.journal.key, option.word, o.**member);
        }
    }
    for (const archive::provenance_fields::ProvenanceField& field : archive::provenance_fields::kFields) {
        requireUtf8(field.journalKey, field.word, o.provenance.*field.member);
    }
}

}  // namespace

void requireCommandLineOptionValues(const CaptureJournal& journal) {
    const CaptureJournalOptions& o = journal.options;
    // The level and worker count are held to their options' ranges by the journal's validation.
    if (o.compression != kCompression) {
        throw ToolError(key("compression") + " must be \"" + std::string(kCompression) +
                        "\", the only compression this program writes");
    }
    // The chunk size first: the frame span's rule depends on it.
    if (!archive::isOptionChunkSize(o.chunk_size)) {
        throw ToolError(key("chunk_size") + " is " + std::to_string(o.chunk_size) + " bytes; it must be " +
                        archive::chunkSizeRule());
    }
    if (!archive::isOptionFrameSpan(o.frame_span_bytes, o.chunk_size)) {
        throw ToolError(key("frame_span_bytes") + " is " + std::to_string(o.frame_span_bytes) + " bytes; it must be " +
                        archive::frameSpanRule("options.chunk_size"));
    }
    if (!par2RedundancyInRange(o.par2_redundancy_percent)) {
        throw ToolError(key("par2_redundancy_percent") + " is " + std::to_string(o.par2_redundancy_percent) +
                        "; it must be between " + std::to_string(kMinPar2RedundancyPercent) + " and " +
                        std::to_string(kMaxPar2RedundancyPercent) + ", as --par2-redundancy allows");
    }
    // The reader holds max_consecutive_block_failures to kMaxConsecutiveFailures, as the option's
    // signed 32-bit count is held to 0 and above.
    parseRescueMode(o.rescue_mode);
    sources::parseConsistencyMode(o.consistency_mode);
    // The parts are named after it, and so are they in the manifest.
    if (o.image_base_name != kImageBaseName) {
        throw ToolError(key("image_base_name") + " is \"" + o.image_base_name + "\"; it must be \"" + kImageBaseName +
                        "\", the only name this program gives the parts of an image");
    }
    requireImagePaths(journal);
    requireImageFormatWord(journal);
    requireUtf8Texts(o);
}

}  // namespace ovl::capture
