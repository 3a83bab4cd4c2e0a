/*
 * Walks the argument list once and fills an ArchiveOptions, with the capture's option table
 * deciding which words exist and how each is read. Plain values go straight into the member the
 * table points at; converted ones go through a chain of word comparisons that check ranges and
 * change units. Both readers share the loop's index, which has to end on the last argument they
 * used.
 */
#include "commands/archive_option_parser.h"

#include "archive/format_limits.h"
#include "base/tool_error.h"
#include "capture/options/capture_option_table.h"
#include "core/toml_number.h"

namespace ovl::commands {
namespace {

using capture::capture_options::CaptureOption;
using capture::capture_options::ValueForm;

// A text, path, folder, flag or integer stored as read into the option's member.
void readPlainValue(const CaptureOption& option, std::size_t& i, const Args& args, capture::ArchiveOptions& o) {
    // The member pointer's type selects the reader at compile time. A type without a branch here
    // stores nothing, so a new kind of member in the table needs its own branch.
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            // The lambda takes the pointer by value so that M is the bare pointer type; with a
            // reference none of these comparisons would match.
            if constexpr (std::is_same_v<M, std::string capture::ArchiveOptions::*>) {
                o.*member = requireOptionValue(i, args);
            } else if constexpr (std::is_same_v<M, std::filesystem::path capture::ArchiveOptions::*>) {
                // Folders and other paths share one member type, so only the table's form tells
                // them apart.
                o.*member = option.form == ValueForm::folder ? requireFolderOptionValue(i, args)
                                                             : requirePathOptionValue(i, args);
            } else if constexpr (std::is_same_v<M, bool capture::ArchiveOptions::*>) {
                // A flag takes no value, so the index stays on the flag itself.
                o.*member = true;
            } else if constexpr (std::is_same_v<M, std::int32_t capture::ArchiveOptions::*>) {
                o.*member = parseIntOption(i, args);
            } else if constexpr (std::is_same_v<M, std::string archive::ManifestProvenance::*>) {
                o.provenance.*member = requireOptionValue(i, args);
            }
        },
        option.member);
}

// The options whose value the parser converts itself.
void readConvertedValue(std::string_view word, std::size_t& i, const Args& args, capture::ArchiveOptions& o,
                        bool& sourceNamed) {
    // Every word the table marks as converted needs a branch in this chain, since one without it
    // would fall through and leave the options unchanged. Giving both --drive and --from-image
    // fills both members.
    if (word == "--drive") {
        o.drive_number = parseIntOption(i, args);
        sourceNamed = true;
    } else if (word == "--from-image") {
        o.source_image = requirePathOptionValue(i, args);
        sourceNamed = true;
    } else if (word == "--zstd-long") {
        o.zstd_long = capture::parseLongMatchingMode(requireOptionValue(i, args));
    } else if (word == "--frame-span-mib") {
        // Refused here in the option's own unit: a value out of its range would otherwise reach
        // the chunk size check, whose words fit only a span too large for the chunk.
        const std::string value = requireOptionValue(i, args);
        const auto mib = core::toml::parseSignedDecimal(value);
        if (!mib) throw ToolError("invalid integer for --frame-span-mib: " + value);
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
        if (*mib < 0 || static_cast<std::uint64_t>(*mib) > archive::kMaxFrameSpanMiB) {
            throw ToolError("--frame-span-mib " + value +
                            " is out of range: it must be 0 (one frame per chunk) or a number of MiB from 1 to " +
                            std::to_string(archive::kMaxFrameSpanMiB) + ", and not above the chunk size");
        }
        // Widened to 64 bits before multiplying; 0 stays 0 and keeps its meaning of one frame per
        // chunk.
        o.frame_span_bytes = static_cast<std::uint64_t>(*mib) * archive::kFrameSpanUnit;
    } else if (word == "--chunk-size-gib") {
        const std::uint64_t gib = parseUnsignedOption(i, args);
        // Checked as a GiB count, before the multiplication, because a product that wrapped round
        // could look like a valid size.
        if (!archive::chunkSizeGiBInRange(gib)) throw ToolError("--chunk-size-gib is out of range");
        o.chunk_size = gib * archive::kChunkSizeUnit;
    } else if (word == "--rescue") {
        o.rescue_mode = capture::parseRescueMode(requireOptionValue(i, args));
    } else if (word == "--max-consecutive-failures") {
        const std::int32_t n = parseIntOption(i, args);
        // 0 is let through: the read-ahead takes a limit of 0 as never stopping.
        if (n < 0) throw ToolError("--max-consecutive-failures cannot be negative");
        o.max_consecutive_block_failures = n;
    } else if (word == "--consistency") {
        o.consistency_mode = sources::parseConsistencyMode(requireOptionValue(i, args));
    } else if (word == "--snapshot-bitlocker") {
        const std::string value = requireOptionValue(i, args);
        if (argEquals(value, "raw")) {
            o.snapshot_unlocked_bitlocker = false;
        } else if (argEquals(value, "unlocked")) {
            o.snapshot_unlocked_bitlocker = true;
        } else {
            throw ToolError("--snapshot-bitlocker must be raw or unlocked");
        }
    }
}

}  // namespace

// A repeated option overwrites the earlier value. With no options at all the defaults come back
// and sourceNamed is false, which cmdArchive takes as the wish for interactive setup.
capture::ArchiveOptions parseArchiveOptions(const Args& args, bool& sourceNamed) {
    capture::ArchiveOptions o;
    sourceNamed = false;
    // For "archive --drive 1 --out d" the word at index 2 is --drive, its value is taken from
    // index 3, and the loop's own step then lands on --out at 4.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const CaptureOption* option = capture::capture_options::findWord(a);
        if (option == nullptr) throw ToolError("unknown argument: " + a);
        if (option->form == ValueForm::converted) {
            // The table's spelling is passed on rather than the typed one, so the exact
            // comparisons hold however findWord matched.
            readConvertedValue(option->word, i, args, o, sourceNamed);
        } else {
            readPlainValue(*option, i, args, o);
        }
    }
    return o;
}

void requireArchiveCompanions(const capture::ArchiveOptions& options, bool sourceNamed) {
    if (!sourceNamed || !options.out_dir.empty()) return;
    // One text for either source, so that a caller matches one refusal.
    throw ToolError("--out is required when using --drive");
}

std::vector<std::string_view> archiveOptionWords() {
    std::vector<std::string_view> words;
    for (const CaptureOption& option : capture::capture_options::table()) {
        // Table entries with an empty word have nothing to type on the command line. The views
        // refer to the characters of the table's words and do not copy them.
        if (!option.word.empty()) words.push_back(option.word);
    }
    return words;
}

}  // namespace ovl::commands
