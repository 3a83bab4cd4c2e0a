/*
 * Joins each command's handler to its rights, checks, option words and help in one table of
 * records, and builds from that table the dispatcher that runs them. The table is made on first
 * use and then shared read-only: word lookup reads it in place, while the dispatcher takes a copy
 * of its own. To the copied records the dispatcher adds the hooks that touch the running system:
 * the rights check, the relaunch under sudo, the two worker entries, the control folder and the
 * update notice. It has to be given the command line as typed, because the relaunch repeats it.
 */
#include "commands/command_table.h"

#include "base/tool_error.h"
#include "commands/archive_command.h"
#include "commands/archive_option_parser.h"
#include "commands/browse.h"
#include "commands/catalog_files.h"
#include "commands/check_updates.h"
#include "commands/doctor.h"
#include "commands/drive_health.h"
#include "commands/elevation_exemptions.h"
#include "commands/export_bag.h"
#include "commands/extract.h"
#include "commands/health.h"
#include "commands/index_files.h"
#include "commands/info.h"
#include "commands/inspect.h"
#include "commands/list_drives.h"
#include "commands/list_files.h"
#include "commands/mount.h"
#include "commands/reader_worker.h"
#include "commands/repair.h"
#include "commands/repair_set.h"
#include "commands/report.h"
#include "commands/resume.h"
#include "commands/scheduled_health.h"
#include "commands/settings.h"
#include "commands/sign.h"
#include "commands/signature.h"
#include "commands/update_notice.h"
#include "commands/verify.h"
#include "core/child_process.h"
#include "core/control.h"
#include "core/log.h"
#include "core/paths.h"
#include "files/allocation_worker.h"
#include "platform/elevation.h"
#include "platform/host.h"
#include "update/user_settings.h"

namespace ovl::commands {

// Takes the whole vector, program path included, and works out the executable's location itself
// instead of relying on the typed program name. The checks come before the log line, so a run that
// throws here has announced nothing. On success the result is what the sudo run returned, passed
// through untouched so that the -1 which the dispatcher's hook reserves for a declined prompt is
// not mixed up with an error raised here.
int relaunchElevated(const Args& original) {
    const std::string sudo = platform::findOnPath("sudo");
    const auto executable = platform::executablePath();
    // Any one of these rules the relaunch out: no console on which sudo could ask, no sudo on the
    // path, or no known path of this program to start again.
    if (!platform::isInteractiveConsole() || sudo.empty() || executable.empty()) {
        throw ToolError("administrator privileges required; run it as root (for example with sudo)");
    }
    // Index 0 is the program path, which is handed over separately as `executable`; left in, it
    // would arrive as the first argument of the new run. For example {"prog", "mount", "dir"}
    // becomes {"mount", "dir"}. The test for an empty vector matters because stepping one past
    // begin() there would leave the range.
    const Args arguments(original.begin() + (original.empty() ? 0 : 1), original.end());
    // Said only here, where sudo is about to ask: a run that cannot ask is refused with the remedy.
    core::logInfo("Administrator privileges required. Requesting elevation...");
    return platform::runUnderSudo(sudo, executable.string(), arguments);
}

namespace {

// Short names for the records below. A record that sets no rights keeps the default `either`, so a
// new command that reads devices has to name `needsRoot` itself.
constexpr CommandRights needsRoot = CommandRights::needsRoot;
constexpr CommandRights refusesRoot = CommandRights::refusesRoot;

// Filesystem parsing of untrusted images never runs with root's rights.
constexpr const char* kReadingRefusal =
    "browse and extract-files must run from a terminal without administrator or root privileges";
// Shared by catalog-files and catalog-worker. index-image does not carry it, since it may be
// started as root.
constexpr const char* kCatalogRefusal = "filesystem cataloging must run unelevated";

// One long table on purpose: each record is a command's whole story, its help laid out as it
// prints, so a reader checks a command's rights, options and wording in one place.
std::vector<CommandRecord> buildRecords() {
    // The designated initializers below must name the fields in the order CommandRecord declares
    // them, or the code does not compile. A field left out keeps its default: rights `either`, no
    // precheck, no option words, not internal. The order of the push_back calls is the order in
    // which the usage and the admin note list the commands.
    std::vector<CommandRecord> records;
    records.push_back({.word = "list-drives", .handler = cmdListDrives, .synopses = {{"list-drives"}}});
    // Rights stay at `either`: doctor reports whether it has root as one of its checks, so it has
    // to be able to run without it and must not trigger a prompt.
    records.push_back(
        {.word = "doctor",
         .handler = cmdDoctor,
         .options = doctorOptionWords,
         .synopses = {{"doctor [--drive N] [--out <dir>] [--chunk-size-gib N]", 25, {"[--par2-redundancy N]"}}}});
    // With no `runsUnelevated`, no run of this command is exempt from needing root, and the admin
    // note names it without an exception.
    records.push_back({.word = "inspect",
                       .handler = cmdInspect,
                       .rights = needsRoot,
                       .options = inspectOptionWords,
                       .synopses = {{"inspect --drive N [--out <file>] [--spot-check N] [--tail]"}}});
    // `runsUnelevated` decides the exemption and `unelevatedRuns` only words it, so the two must
    // be changed together; the admin note prints "archive (except --from-image)". The precheck is
    // marked as merely sparing a prompt, so an elevated run leaves those faults to the handler.
    // The first argument is an option and not an archive folder, hence no `inArchiveFolder`. The
    // option rows are plain text: defaults quoted in them, such as level 12 or 4 GiB chunks, do
    // not follow the parser by themselves.
    records.push_back(
        {.word = "archive",
         .handler = cmdArchive,
         .rights = needsRoot,
         .runsUnelevated = archiveRunsUnelevated,
         .unelevatedRuns = "--from-image",
         .precheck = archivePrecheck,
         .precheckUnelevatedOnly = true,
         .options = archiveOptionWords,
         .synopses = {{"archive --drive N --out <dir> [options]"},
                      {"archive --from-image <file> [--map <ddrescue.map>]", 26, {"--out <dir> [options]"}}},
         .section = {
             "ARCHIVE OPTIONS:",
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
                 {"--owner <text>", {"Whose drive this was"}},
                 {"--computer <text>", {"Which computer it came out of"}},
                 {"--in-use-from <text>", {"In use from"}},
                 {"--in-use-to <text>", {"In use until"}},
                 {"--why-archived <text>", {"Why it is being kept"}},
                 {"--contents-summary <text>", {"What is on it, in a sentence"}, true},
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
                  {"Sign manifest.toml with a cert from the",
                   "certificate folder (CurrentUser\\My on Windows):", "~/.local/share/ostrandvale/certs"}},
             }}});
    // The archive folder is the first argument here, so it bounds the run from the start, the
    // question whether this run needs root included. There is no precheck, but `runsUnelevated`
    // may itself throw ToolError and so end a faulty run before any prompt. In the admin note the
    // exemption reads "resume (except of an image file)".
    records.push_back(
        {.word = "resume",
         .handler = cmdResume,
         .rights = needsRoot,
         .runsUnelevated = resumeRunsUnelevated,
         .unelevatedRuns = "of an image file",
         .inArchiveFolder = true,
         .options = resumeOptionWords,
         .synopses = {{"resume <archive-dir> [--drive N] [options]"}},
         .section = {"RESUME OPTIONS:",
                     {
                         {"--drive N",
                          {"Name the source drive; needed when the", "journal records no fingerprint of its content"}},
                         {"--allow-source-mismatch", {"Dangerous override; physical sources require --drive"}},
                         {"--allow-low-space",
                          {"Proceed when free space is below the", "conservative estimate, which assumes compression",
                           "saves nothing"}},
                         {"--allow-system-drive",
                          {"Allow resuming from the system drive; the", "journal's own choice is not taken"}},
                         {"--signer <fingerprint>", {"Override/add final manifest signer"}},
                     }}});
    // No option list is given, and a null one declares that the command takes no options. The same
    // holds for the other records here that leave it out.
    records.push_back(
        {.word = "info", .handler = cmdInfo, .inArchiveFolder = true, .synopses = {{"info <archive-dir>"}}});
    records.push_back({.word = "report",
                       .handler = cmdReport,
                       .inArchiveFolder = true,
                       .options = reportOptionWords,
                       .synopses = {{"report <archive-dir> [--out <file.html>]"}}});
    // `inArchiveFolder` speaks for the first argument alone. The bag folder, the second one, is
    // not covered by that boundary.
    records.push_back({.word = "export-bag",
                       .handler = cmdExportBag,
                       .inArchiveFolder = true,
                       .synopses = {{"export-bag <archive-dir> <bag-dir>"}}});
    records.push_back({.word = "health",
                       .handler = cmdHealth,
                       .inArchiveFolder = true,
                       .options = healthOptionWords,
                       .synopses = {{"health <archive-dir> [--full] [--history <file>]"}}});
    // The boundary is the archive being repaired. Replica folders come from a repeatable option,
    // so the flag says nothing about them.
    records.push_back({.word = "repair",
                       .handler = cmdRepair,
                       .inArchiveFolder = true,
                       .options = repairOptionWords,
                       .synopses = {{"repair <archive-dir> [--replica <dir> ...] [--skip-verify]"}},
                       .section = {"REPAIR OPTIONS:",
                                   {
                                       {"--replica <archive-dir>", {"Hash-verified sibling source (repeatable)"}},
                                   }}});
    // Archives are found under the --root folders, so there is no single archive in the first
    // argument and `inArchiveFolder` must stay false. The same goes for search and
    // scheduled-health.
    records.push_back(
        {.word = "repair-set",
         .handler = cmdRepairSet,
         .options = repairSetOptionWords,
         .synopses = {{"repair-set --root <dir> [--root <dir> ...]",
                       29,
                       {"[--history <file>] [--skip-verify]", "[--notify]"}}},
         .section = {"REPAIR-SET OPTIONS:",
                     {
                         {"--root <dir>", {"Folder holding archives (repeatable)"}},
                         {"--history <file>",
                          {"Append each copy's outcome to this file,", "the same one scheduled-health writes"}},
                         {"--skip-verify", {"Skip each post-repair verify pass"}},
                         {"--notify",
                          {"Raise a desktop notification only if a", "copy could not be repaired. Silent on a",
                           "good night: a nightly pass that always", "speaks is one nobody reads on the night",
                           "it matters", "Every copy of every archive found is",
                           "repaired using the other copies of the", "same archive as sources."}},
                     }}});
    // Two usage forms share one handler and one option list, so the option words have to cover
    // both the plain check and the one against a hash list.
    records.push_back({.word = "verify",
                       .handler = cmdVerify,
                       .inArchiveFolder = true,
                       .options = verifyOptionWords,
                       .synopses = {{"verify <archive-dir> [--full] [--history <file>]"},
                                    {"verify <archive-dir> --hash-list <file>",
                                     25,
                                     {"[--algorithm sha256|sha1|md5] [--history <file>]"}}},
                       .section = {"VERIFY OPTIONS:",
                                   {
                                       {"--full", {"Also decompress and hash the full raw image"}},
                                       {"--history <file>",
                                        {"Append this check's outcome to the file",
                                         "scheduled-health writes (health accepts it too)"}},
                                       {"--require-signature", {"Reject unsigned archives"}},
                                       {"--require-trusted-signature", {"Require --trusted signer match"}},
                                       {"--trusted <fingerprint>", {"Explicit trusted signer (repeatable)"}},
                                   }}});
    records.push_back({.word = "extract",
                       .handler = cmdExtract,
                       .inArchiveFolder = true,
                       .options = extractOptionWords,
                       .synopses = {{"extract <archive-dir> <output.img> [--salvage]"}}});
    // cmdBrowse takes a second parameter that a CommandHandler cannot pass, so the lambda fixes
    // it: false for browse, true in the extract-files record. A change in cmdBrowse therefore
    // reaches both commands, and they share the option words and the refusal text, which names
    // them both.
    records.push_back({.word = "browse",
                       .handler = [](const Args& a) { return cmdBrowse(a, false); },
                       .rights = refusesRoot,
                       .rootRefusal = kReadingRefusal,
                       .inArchiveFolder = true,
                       .options = browseOptionWords,
                       .synopses = {{"browse <archive-dir> [--volume N] [--path <folder>]"}}});
    // The same handler serves index-image, which passes true to save the catalog; false here goes
    // with the listing on standard output. Unlike index-image, this command is refused as root.
    records.push_back({.word = "catalog-files",
                       .handler = [](const Args& a) { return cmdCatalogFiles(a, false); },
                       .rights = refusesRoot,
                       .rootRefusal = kCatalogRefusal,
                       .inArchiveFolder = true,
                       .synopses = {{"catalog-files <archive-dir>  (portable TSV on stdout)"}}});
    // Root may save the catalog: its unprivileged child, catalog-worker, makes it.
    records.push_back({.word = "index-image",
                       .handler = [](const Args& a) { return cmdCatalogFiles(a, true); },
                       .inArchiveFolder = true,
                       .synopses = {{"index-image <archive-dir>    (save catalog for search)"}}});
    // Served before dispatch, as a worker entry of the program's own.
    records.push_back({.word = "reader-worker",
                       .synopses = {{"reader-worker <browse|extract-files|catalog-files> ..."}},
                       .internal = true});
    // The capture's own child only.
    records.push_back({.word = "catalog-worker",
                       .handler = cmdCatalogWorker,
                       .rights = refusesRoot,
                       .rootRefusal = kCatalogRefusal,
                       .inArchiveFolder = true,
                       .synopses = {{"catalog-worker <archive-dir>"}},
                       .internal = true});
    // The browse handler with its flag set to true. The record repeats the rights and the refusal
    // of browse because nothing links the two: loosening one leaves the other as it was.
    records.push_back(
        {.word = "extract-files",
         .handler = [](const Args& a) { return cmdBrowse(a, true); },
         .rights = refusesRoot,
         .rootRefusal = kReadingRefusal,
         .inArchiveFolder = true,
         .options = browseOptionWords,
         .synopses = {{"extract-files <archive-dir> <new-output-dir>", 31, {"--volume N --path <file-or-folder>"}}}});
    // `precheckUnelevatedOnly` stays false, unlike for archive, so the precheck applies to an
    // elevated run too. A mount that is relaunched under sudo thus meets it twice, once before the
    // prompt and once in the elevated copy, and the precheck must give a sound answer in both.
    records.push_back({.word = "mount",
                       .handler = cmdMount,
                       .rights = needsRoot,
                       .inArchiveFolder = true,
                       .precheck = mountPrecheck,
                       .options = mountOptionWords,
                       .synopses = {{"mount <archive-dir> [--temp <dir>] [--salvage]"}}});
    // The first argument is the archive, which is the boundary; the mounted root that follows it
    // lies outside what the flag describes.
    records.push_back({.word = "index-files",
                       .handler = cmdIndexFiles,
                       .inArchiveFolder = true,
                       .synopses = {{"index-files <archive-dir> <mounted-root>"}}});
    records.push_back({.word = "list-files",
                       .handler = cmdListFiles,
                       .inArchiveFolder = true,
                       .synopses = {{"list-files <archive-dir>"}}});
    records.push_back(
        {.word = "search",
         .handler = cmdSearch,
         .options = searchOptionWords,
         .synopses = {{"search --root <dir> [--root <dir> ...] --query <text>", 25, {"[--path | --sha256]"}}}});
    records.push_back(
        {.word = "scheduled-health",
         .handler = cmdScheduledHealth,
         .options = scheduledHealthOptionWords,
         .synopses = {{"scheduled-health --root <dir> [--root <dir> ...] --history <file> [--full] [--notify]"}}});
    // Reads a device like inspect, and likewise has no exempt runs: there is no image file form of
    // this command.
    records.push_back({.word = "drive-health",
                       .handler = cmdDriveHealth,
                       .rights = needsRoot,
                       .options = driveHealthOptionWords,
                       .synopses = {{"drive-health --drive N [--out <dir>]"}}});
    records.push_back({.word = "sign",
                       .handler = cmdSign,
                       .inArchiveFolder = true,
                       .options = signOptionWords,
                       .synopses = {{"sign <archive-dir> --cert <fingerprint>"}}});
    records.push_back(
        {.word = "signature",
         .handler = cmdSignature,
         .inArchiveFolder = true,
         .options = signatureOptionWords,
         .synopses = {
             {"signature <archive-dir> [--trusted <fingerprint>]", 28, {"[--require | --require-signature]"}}}});
    records.push_back({.word = "unmount",
                       .handler = cmdUnmount,
                       .rights = needsRoot,
                       .inArchiveFolder = true,
                       .synopses = {{"unmount <vhd-path>"}}});
    records.push_back({.word = "check-updates",
                       .handler = cmdCheckUpdates,
                       .options = checkUpdatesOptionWords,
                       .synopses = {{"check-updates [--url <https-address>]"}}});
    records.push_back({.word = "settings",
                       .handler = cmdSettings,
                       .options = settingsOptionWords,
                       .synopses = {{"settings [--check-for-updates on|off]"}}});
    return records;
}

}  // namespace

// The local static is built by the first call, once even if several threads arrive together, and
// lives until the program ends. Spans and record pointers taken from it therefore stay valid, as
// long as the vector remains const and never grows. Building it on demand also keeps it
// independent of the order in which other files' globals are initialized.
std::span<const CommandRecord> commandRecords() {
    static const std::vector<CommandRecord> records = buildRecords();
    return records;
}

// A linear search in which the first match wins, so a second record with the same word would never
// be found. Internal entries are found as well, and the one for reader-worker has an empty
// handler: a caller must test `handler` before calling it, because calling an empty std::function
// throws. The pointer refers to the shared table and must not be freed.
const CommandRecord* findCommandRecord(std::string_view word) {
    for (const CommandRecord& record : commandRecords()) {
        if (argEquals(word, record.word)) return &record;
    }
    return nullptr;
}

Dispatcher defaultDispatcher(const Args& original) {
    Dispatcher d;
    // A copy, because Dispatcher owns its commands so that tests can supply others. Changes made
    // to it do not reach the shared table, which findCommandRecord and the help keep reading.
    d.commands.assign(commandRecords().begin(), commandRecords().end());
    d.allocationWorker = files::runAllocationWorker;
    // This hook is the way into reader-worker; its record in the table has no handler and is there
    // for its usage line.
    d.readerWorker = cmdReaderWorker;
    d.isElevated = [] { return platform::isProcessElevated(); };
    // `original` is captured by value since the hook may be called after the caller's vector is
    // gone; a reference could dangle. The call inside goes to the free function above, not to the
    // member of the same name.
    d.relaunchElevated = [original] { return relaunchElevated(original); };
    d.announceUpdate = [](const std::string& word) { announceAvailableUpdate(word); };
    d.controlDirectory = [](const std::string& folder) { core::setControlDirectory(core::pathFromUtf8(folder)); };
    // Root reached without sudo drops its unprivileged steps to "nobody" or the account the
    // settings name.
    if (platform::isProcessElevated()) {
        // The settings are loaded here only for an elevated process, so an ordinary run does not
        // depend on the settings file being readable at this point.
        core::setStandInAccount(update::loadSettings().unprivilegedAccount, update::settingsPath());
    }
    return d;
}

}  // namespace ovl::commands
