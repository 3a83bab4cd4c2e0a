#include "commands/usage.h"

#include <string_view>
#include <vector>

#include "core/text.h"

namespace ovl::commands {
namespace {

struct Synopsis {
    const char* text;
    int indent;
    std::vector<const char*> continuation;
};

struct Option {
    const char* text;
    std::vector<const char*> help;
    bool ownLine = false;
};

struct Section {
    const char* title;
    std::vector<Option> options;
};

const std::vector<Synopsis>& synopses() {
    static const std::vector<Synopsis> list = {
        {"list-drives", 0, {}},
        {"doctor [--drive N] [--out <dir>] [--chunk-size-gib N]", 25, {"[--par2-redundancy N]"}},
        {"inspect --drive N [--out <file>] [--spot-check N] [--tail]", 0, {}},
        {"archive --drive N --out <dir> [options]", 0, {}},
        {"archive --from-image <file> [--map <ddrescue.map>]", 26, {"--out <dir> [options]"}},
        {"resume <archive-dir> [--drive N] [options]", 0, {}},
        {"info <archive-dir>", 0, {}},
        {"report <archive-dir> [--out <file.html>]", 0, {}},
        {"export-bag <archive-dir> <bag-dir>", 0, {}},
        {"health <archive-dir> [--full] [--history <file>]", 0, {}},
        {"repair <archive-dir> [--replica <dir> ...] [--skip-verify]", 0, {}},
        {"repair-set --root <dir> [--root <dir> ...]", 29,
         {"[--history <file>] [--skip-verify]", "[--notify]"}},
        {"verify <archive-dir> [--full] [--history <file>]", 0, {}},
        {"verify <archive-dir> --hash-list <file>", 25,
         {"[--algorithm sha256|sha1|md5] [--history <file>]"}},
        {"extract <archive-dir> <output.img> [--salvage]", 0, {}},
        {"browse <archive-dir> [--volume N] [--path <folder>]", 0, {}},
        {"catalog-files <archive-dir>  (portable TSV on stdout)", 0, {}},
        {"index-image <archive-dir>    (save catalog for search)", 0, {}},
        {"extract-files <archive-dir> <new-output-dir>", 31, {"--volume N --path <file-or-folder>"}},
        {"mount <archive-dir> [--temp <dir>] [--salvage]", 0, {}},
        {"index-files <archive-dir> <mounted-root>", 0, {}},
        {"list-files <archive-dir>", 0, {}},
        {"search --root <dir> [--root <dir> ...] --query <text>", 25, {"[--path | --sha256]"}},
        {"scheduled-health --root <dir> [--root <dir> ...] --history <file> [--full] [--notify]", 0, {}},
        {"drive-health --drive N [--out <archive-dir>]", 0, {}},
        {"sign <archive-dir> --cert <fingerprint>", 0, {}},
        {"signature <archive-dir> [--trusted <fingerprint>] [--require]", 0, {}},
        {"unmount <vhd-path>", 0, {}},
        {"check-updates [--url <https-address>]", 0, {}},
        {"settings [--check-for-updates on|off]", 0, {}},
    };
    return list;
}

// Entries the program starts in a child of its own; listed apart so that nobody takes them for
// commands to type.
const std::vector<Synopsis>& internalSynopses() {
    static const std::vector<Synopsis> list = {
        {"reader-worker <browse|extract-files|catalog-files> ...", 0, {}},
        {"catalog-worker <archive-dir>", 0, {}},
    };
    return list;
}

// One long table on purpose: it is the help text, laid out as it prints, so a reader checks an
// option's wording in one place; splitting it would only scatter the text.
const std::vector<Section>& sections() {
    static const std::vector<Section> list = {
        {"GLOBAL OPTIONS:",
         {
             {"--porcelain",
              {"Machine-readable mode: stdout becomes one", "JSON event per line (NDJSON); human logs",
               "stay on stderr. Interactive prompts are", "disabled and elevation is never requested."}},
             {"--recovery-engine <path>",
              {"Deliberately use a user-supplied PAR2", "executable. Logged as unattested; the",
               "packaged engine remains hash-pinned by", "default."}},
             {"--control-dir <dir>",
              {"Directory a supervisor drops `cancel`,", "`pause`, and `resume` marker files into to",
               "control this run without a signal or a", "console. OSTRANDVALE_CONTROL_DIR is the",
               "equivalent environment variable. Accepted", "and ignored on Windows, where the named",
               "control events serve instead."}},
         }},
        {"ARCHIVE OPTIONS:",
         {
             {"--drive N", {"Disk number (see list-drives)"}},
             {"--out <dir>", {"Parent directory for the archive"}},
             {"--label <name>", {"Short label for this drive (used in dir name)"}},
             {"--notes <text>", {"Free-form notes embedded in manifest"}},
             {"--from-image <file>",
              {"Import raw, fixed/dynamic VHD, standalone VHDX", "or EWF1 E01 logical disk bytes; run unelevated"}},
             {"--map <file>",
              {"With --from-image: logical-disk ddrescue map;", "its unfinished blocks become the archive's",
               "unreadable regions"}},
             {"--owner", {"Whose drive this was"}},
             {"--computer", {"Which computer it came out of"}},
             {"--in-use-from", {"In use from"}},
             {"--in-use-to", {"In use until"}},
             {"--why-archived", {"Why it is being kept"}},
             {"--contents-summary", {"What is on it, in a sentence"}},
             {"--provenance-dir <dir>",
              {"Copy this folder into the archive as", "provenance/ (a photo of the label, a receipt)"}},
             {"--zstd-level N",
              {"Compression level 1..22 (default 12). Higher", "levels cost a lot of time for a few percent of",
               "size on a disk image"}},
             {"--zstd-threads N",
              {"Compression worker threads (default: cores minus", "one, capped at 8). 1 disables the worker pool.",
               "Compression, not the drive, is usually what", "makes a capture slow"}},
             {"--zstd-long <mode>",
              {"Long-distance matching: auto (default, on), on,", "or off. Finds blocks repeated far apart in an",
               "image; costs memory"}},
             {"--chunk-size-gib N", {"Chunk size in GiB (default 4)"}},
             {"--frame-span-mib N",
              {"Raw MiB per zstd frame inside a chunk", "(default 256; 0 writes one frame per chunk).",
               "Smaller bounds how much unrepairable damage", "destroys, at a measured cost in archive size"}},
             {"--par2-redundancy N", {"PAR2 redundancy percent (default 100)"}},
             {"--skip-par2", {"Skip PAR2 generation (testing only)"}},
             {"--skip-verify", {"Skip post-archive verify pass (testing only)"}},
             {"--allow-system-drive", {"Allow archiving the system drive (dangerous)"}},
             {"--allow-destination-on-source",
              {"Allow writing the archive onto the disk being", "read (dangerous; both copies share one drive)"},
              true},
             {"--allow-low-space",
              {"Proceed when free space is below the", "conservative estimate, which assumes compression",
               "saves nothing"}},
             {"--allocation-priority", {"Read allocated regions first, then sweep the whole source"}},
             {"--rescue <mode>", {"none, gentle, or thorough multipass reads"}},
             {"--max-consecutive-failures N",
              {"Stop, resumably, after N whole read blocks in", "a row return nothing (default 8; 0 never stops)"},
              true},
             {"--consistency <mode>",
              {"strict (default), best-effort, live, or", "snapshot (Windows: read each volume through",
               "a shadow copy while the disk stays in use;", "this Linux build has no volume snapshots and",
               "reads each volume live)"}},
             {"--snapshot-bitlocker <raw|unlocked>",
              {"With snapshot: read a BitLocker volume raw", "from the disk, encrypted (default), or through",
               "its unlocked snapshot, in the clear"},
              true},
             {"--skip-drive-health", {"Do not capture best-effort SMART/NVMe evidence"}},
             {"--signer <fingerprint>",
              {"Sign manifest.toml with a cert from the", "certificate folder (CurrentUser\\My on Windows):",
               "~/.local/share/ostrandvale/certs"}},
         }},
        {"RESUME OPTIONS:",
         {
             {"--drive N", {"Narrow source selection after reconnect"}},
             {"--allow-source-mismatch", {"Dangerous override; physical sources require --drive"}},
             {"--signer <fingerprint>", {"Override/add final manifest signer"}},
         }},
        {"REPAIR OPTIONS:",
         {
             {"--replica <archive-dir>", {"Hash-verified sibling source (repeatable)"}},
         }},
        {"REPAIR-SET OPTIONS:",
         {
             {"--root <dir>", {"Folder holding archives (repeatable)"}},
             {"--history <file>",
              {"Append each copy's outcome to this file,", "the same one scheduled-health writes"}},
             {"--skip-verify", {"Skip each post-repair verify pass"}},
             {"--notify",
              {"Raise a desktop notification only if a", "copy could not be repaired. Silent on a",
               "good night: a nightly pass that always", "speaks is one nobody reads on the night",
               "it matters", "Every copy of every archive found is", "repaired using the other copies of the",
               "same archive as sources."}},
         }},
        {"VERIFY OPTIONS:",
         {
             {"--full", {"Also decompress and hash the full raw image"}},
             {"--history <file>",
              {"Append this check's outcome to the file", "scheduled-health writes (health accepts it too)"}},
             {"--require-signature", {"Reject unsigned archives"}},
             {"--require-trusted-signature", {"Require --trusted signer match"}},
             {"--trusted <fingerprint>", {"Explicit trusted signer (repeatable)"}},
         }},
    };
    return list;
}

void appendOption(std::string& out, const Option& option) {
    const std::string continuation(27, ' ');
    std::string first = std::string("  ") + option.text;
    std::size_t helpStart = 0;
    if (option.ownLine) {
        out += first + "\n";
    } else {
        const std::size_t width = std::string(option.text).size();
        if (width < 25) {
            first += std::string(25 - width, ' ');
        } else {
            first += "  ";  // a long option keeps two spaces before its help
        }
        out += first + option.help.front() + "\n";
        helpStart = 1;
    }
    for (std::size_t i = helpStart; i < option.help.size(); ++i) {
        out += continuation + option.help[i] + "\n";
    }
}

void appendSynopsis(std::string& out, const Synopsis& s) {
    out += std::string("  ostrandvale-cli ") + s.text + "\n";
    for (const char* line : s.continuation) {
        out += std::string(static_cast<std::size_t>(s.indent), ' ') + line + "\n";
    }
}

void appendSection(std::string& out, const Section& section) {
    out += std::string(section.title) + "\n";
    for (const auto& option : section.options) appendOption(out, option);
}

// The command word a synopsis begins with.
std::string synopsisWord(const Synopsis& s) {
    const std::string text = s.text;
    return text.substr(0, text.find(' '));
}

// "REPAIR-SET OPTIONS:" belongs to "repair-set"; "GLOBAL OPTIONS:" to no command.
std::string sectionWord(const Section& section) {
    const std::string_view title = section.title;
    return core::lowerAscii(title.substr(0, title.find(' ')));
}

}  // namespace

std::string commandUsageText(const std::string& word) {
    std::string lines;
    for (const auto& s : synopses()) {
        if (synopsisWord(s) == word) appendSynopsis(lines, s);
    }
    if (lines.empty()) return lines;
    std::string out = "USAGE:\n" + lines;
    for (const auto& section : sections()) {
        if (sectionWord(section) != word) continue;
        out += "\n";
        appendSection(out, section);
    }
    out += "\nRun \"ostrandvale-cli help\" for every command, the global options and the exit codes.\n";
    return out;
}

std::string usageText() {
    std::string out;
    out += std::string("ostrandvale-cli ") + OVL_VERSION + "\n";
    out += "Long-term archival imaging of physical hard drives.\n";
    out += "\n";
    out += "USAGE:\n";
    for (const auto& s : synopses()) appendSynopsis(out, s);
    for (const auto& section : sections()) {
        out += "\n";
        appendSection(out, section);
    }
    out += "\n";
    out += "INTERNAL (started by ostrandvale-cli itself, not typed by users):\n";
    for (const auto& s : internalSynopses()) appendSynopsis(out, s);
    out += "\n";
    out += "EXIT CODES:\n";
    out += "  0 success, 1 no command, an unknown command or a bad global option,\n";
    out += "  2 failure (a command's own usage errors included), 3 unexpected error,\n";
    out += "  4 cancelled by user\n";
    return out;
}

}  // namespace ovl::commands
