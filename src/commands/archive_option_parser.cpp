#include "commands/archive_option_parser.h"

#include "base/tool_error.h"

namespace ovl {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMaxChunkSizeGiB = (std::uint64_t{1} << 34) - 1;

}  // namespace

ArchiveOptions parseArchiveOptions(const Args& args, bool& sourceNamed) {
    ArchiveOptions o;
    sourceNamed = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (argEquals(a, "--drive")) {
            o.drive_number = parseIntOption(i, args);
            sourceNamed = true;
        } else if (argEquals(a, "--from-image")) {
            o.source_image = requirePathOptionValue(i, args);
            sourceNamed = true;
        } else if (argEquals(a, "--map")) {
            o.source_map = requirePathOptionValue(i, args);
        } else if (argEquals(a, "--out")) {
            o.out_dir = requirePathOptionValue(i, args);
        } else if (argEquals(a, "--label")) {
            o.label = requireOptionValue(i, args);
        } else if (argEquals(a, "--notes")) {
            o.notes = requireOptionValue(i, args);
        } else if (argEquals(a, "--owner")) {
            o.provenance_owner = requireOptionValue(i, args);
        } else if (argEquals(a, "--computer")) {
            o.provenance_computer = requireOptionValue(i, args);
        } else if (argEquals(a, "--in-use-from")) {
            o.provenance_in_use_from = requireOptionValue(i, args);
        } else if (argEquals(a, "--in-use-to")) {
            o.provenance_in_use_to = requireOptionValue(i, args);
        } else if (argEquals(a, "--why-archived")) {
            o.provenance_why_archived = requireOptionValue(i, args);
        } else if (argEquals(a, "--contents-summary")) {
            o.provenance_contents_summary = requireOptionValue(i, args);
        } else if (argEquals(a, "--provenance-dir")) {
            o.provenance_dir = requirePathOptionValue(i, args);
        } else if (argEquals(a, "--zstd-level")) {
            o.zstd_level = parseIntOption(i, args);
        } else if (argEquals(a, "--zstd-threads")) {
            o.zstd_threads = parseIntOption(i, args);
        } else if (argEquals(a, "--zstd-long")) {
            o.zstd_long = parseLongMatchingMode(requireOptionValue(i, args));
        } else if (argEquals(a, "--frame-span-mib")) {
            // A signed product, stored as is: a negative span wraps to a huge value that the
            // validation then refuses.
            const std::int64_t span = std::int64_t{parseIntOption(i, args)} * std::int64_t{kMiB};
            o.frame_span_bytes = static_cast<std::uint64_t>(span);
        } else if (argEquals(a, "--chunk-size-gib")) {
            const std::uint64_t gib = parseUnsignedOption(i, args);
            if (gib < 1 || gib > kMaxChunkSizeGiB) throw ToolError("--chunk-size-gib is out of range");
            o.chunk_size = gib << 30;
        } else if (argEquals(a, "--par2-redundancy")) {
            o.par2_redundancy_percent = parseIntOption(i, args);
        } else if (argEquals(a, "--skip-par2")) {
            o.skip_par2 = true;
        } else if (argEquals(a, "--skip-verify")) {
            o.skip_verify = true;
        } else if (argEquals(a, "--allow-system-drive")) {
            o.allow_system_drive = true;
        } else if (argEquals(a, "--allow-destination-on-source")) {
            o.allow_destination_on_source = true;
        } else if (argEquals(a, "--allow-low-space")) {
            o.allow_low_space = true;
        } else if (argEquals(a, "--allocation-priority")) {
            o.allocation_priority = true;
        } else if (argEquals(a, "--rescue")) {
            o.rescue_mode = parseRescueMode(requireOptionValue(i, args));
        } else if (argEquals(a, "--max-consecutive-failures")) {
            const std::int32_t n = parseIntOption(i, args);
            if (n < 0) throw ToolError("--max-consecutive-failures cannot be negative");
            o.max_consecutive_block_failures = n;
        } else if (argEquals(a, "--consistency")) {
            o.consistency_mode = parseConsistencyMode(requireOptionValue(i, args));
        } else if (argEquals(a, "--snapshot-bitlocker")) {
            const std::string value = requireOptionValue(i, args);
            if (argEquals(value, "raw")) {
                o.snapshot_unlocked_bitlocker = false;
            } else if (argEquals(value, "unlocked")) {
                o.snapshot_unlocked_bitlocker = true;
            } else {
                throw ToolError("--snapshot-bitlocker must be raw or unlocked");
            }
        } else if (argEquals(a, "--skip-drive-health")) {
            o.skip_drive_health = true;
        } else if (argEquals(a, "--signer")) {
            o.signer_fingerprint = requireOptionValue(i, args);
        } else {
            throw ToolError("unknown argument: " + a);
        }
    }
    return o;
}

}  // namespace ovl
