/*
 * Checks whether this machine is ready for a capture and reports each finding either as a
 * porcelain event or as a line of text. Options are parsed first; then come rights, the recovery
 * engine, free space, the destination and the drives, each check printing its own result. Most
 * checks return a bool that runDoctor gathers into the final verdict and the exit code, while
 * missing root and an empty drive list are reported without changing it. The drives are enumerated
 * once and that list is shared by the later checks. Rights, engine, drives and destination facts
 * come through DoctorServices, so that a caller can replace them; volume space is asked of the
 * platform directly.
 */
#include "commands/doctor.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/tool_error.h"
#include "commands/command_table.h"
#include "commands/option_table.h"
#include "core/console_output.h"
#include "core/output_folder.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "platform/elevation.h"
#include "platform/folder_boundary.h"
#include "platform/known_folders.h"
#include "platform/volume_space.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_notes.h"

namespace ovl::commands {
namespace {

// 10 GiB, that is 10737418240 bytes. The ull suffix is needed: 10 << 30 does not fit a 32-bit int.
constexpr std::uint64_t lowSpaceThreshold = 10ull << 30;
// The largest count of GiB whose size in bytes fits 64 bits: (2^34 - 1) << 30 is 2^64 - 2^30,
// while 2^34 << 30 would wrap to 0.
constexpr std::uint64_t maxChunkSizeGib = (1ull << 34) - 1;

// Returns nothing on purpose of the verdict: without root the event says ok=false or the text
// warns, yet doctor can still succeed, since some commands need no root.
void checkAdmin(const DoctorServices& services) {
    const bool admin = services.isElevated();
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("check");
        core::appendStringField(event, "name", "admin");
        core::appendBoolField(event, "ok", admin);
        core::appendStringField(event, "detail", admin ? std::string() : adminRequirementNote());
        core::emitEvent(event);
        return;
    }
    core::writeStandardOutput(std::string("admin=") + (admin ? "1" : "0") + "\n");
    if (!admin) core::writeStandardOutput("WARN " + adminRequirementNote() + "\n");
}

// Passes when the engine can be described at all. Whether it is attested or a user's override is
// reported but does not fail the check. A ToolError counts as a missing engine and the run goes
// on; an exception of another type leaves doctor altogether.
bool checkRecoveryEngine(const DoctorServices& services) {
    try {
        const integrity::RecoveryEngineInfo info = services.describeRecoveryEngine();
        const std::string path = core::pathToUtf8(info.path);
        if (core::porcelainMode()) {
            std::string event = core::beginEvent("check");
            core::appendStringField(event, "name", "par2");
            core::appendBoolField(event, "ok", true);
            core::appendStringField(event, "path", path);
            core::appendStringField(event, "sha256", info.sha256);
            core::appendStringField(event, "authenticode", info.authenticode);
            core::appendBoolField(event, "attested", info.attested);
            core::appendBoolField(event, "user_override", info.user_override);
            core::appendStringField(event, "detail", info.detail);
            core::emitEvent(event);
        } else {
            // The text form is one line of key=value pairs, so control characters in the path are
            // escaped: a line break in a folder name would otherwise start a line of its own. The
            // porcelain branch hands the path to the event functions unescaped.
            core::writeStandardOutput(std::string("par2=ok attested=") + (info.attested ? "1" : "0") +
                                      " path=" + core::escapeControlCharacters(path) + " sha256=" + info.sha256 +
                                      " authenticode=" + info.authenticode + "\n");
            if (!info.detail.empty()) {
                core::writeStandardOutput("NOTE " + core::escapeControlCharacters(info.detail) + "\n");
            }
        }
        return true;
    } catch (const ToolError& e) {
        if (core::porcelainMode()) {
            std::string event = core::beginEvent("check");
            core::appendStringField(event, "name", "par2");
            core::appendBoolField(event, "ok", false);
            core::appendStringField(event, "detail", e.what());
            core::emitEvent(event);
        } else {
            core::writeStandardOutput("par2=missing detail=" + core::escapeControlCharacters(e.what()) + "\n");
        }
        return false;
    }
}

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged. Null means that no drive has the number.
const sources::DriveInfo* findDrive(const std::vector<sources::DriveInfo>& drives, std::int32_t number) {
    for (const sources::DriveInfo& drive : drives) {
        if (drive.number == number) return &drive;
    }
    return nullptr;
}

// An empty list gives ok=false in the event, but nothing is returned, so the overall verdict stays
// as it was.
void reportDriveCount(const std::vector<sources::DriveInfo>& drives) {
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("check");
        core::appendStringField(event, "name", "drives");
        core::appendBoolField(event, "ok", !drives.empty());
        core::appendUnsignedField(event, "count", drives.size());
        core::emitEvent(event);
        return;
    }
    core::writeStandardOutput("drives_found=" + std::to_string(drives.size()) + "\n");
}

// Fails in two cases: the number is not in the list, or the drive is listed but unresponsive. An
// unresponsive drive is still described in full, and the warnings about a drive are shown without
// affecting the result.
bool checkDrive(const std::vector<sources::DriveInfo>& drives, std::int32_t number) {
    const sources::DriveInfo* drive = findDrive(drives, number);
    if (drive == nullptr) {
        if (core::porcelainMode()) {
            std::string event = core::beginEvent("check");
            core::appendStringField(event, "name", "drive");
            core::appendBoolField(event, "ok", false);
            core::appendIntField(event, "number", number);
            core::appendStringField(event, "detail", "drive not found");
            core::emitEvent(event);
        } else {
            core::writeStandardOutput("drive=" + std::to_string(number) + " status=missing\n");
        }
        return false;
    }
    const std::vector<std::string> notes = sources::driveWarnings(*drive);
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("check");
        core::appendStringField(event, "name", "drive");
        core::appendBoolField(event, "ok", !drive->unresponsive);
        core::appendIntField(event, "number", drive->number);
        core::appendUnsignedField(event, "size_bytes", drive->size);
        core::appendUnsignedField(event, "sector_size", drive->sectorSize);
        core::appendStringField(event, "bus", drive->bus);
        core::appendStringField(event, "model", drive->model);
        core::appendCStringField(event, "media", sources::mediaKindName(drive->mediaKind));
        core::appendStringField(event, "retention_advice", sources::flashRetentionNote(drive->isFlash(), std::nullopt));
        core::appendStringArrayField(event, "notes", notes);
        core::emitEvent(event);
    } else {
        core::writeStandardOutput(
            "drive=" + std::to_string(drive->number) + " size=" + core::formatByteSize(drive->size) +
            " sector_size=" + std::to_string(drive->sectorSize) + " bus=" + core::escapeControlCharacters(drive->bus) +
            " model=" + core::escapeControlCharacters(drive->model) + "\n");
        for (const std::string& note : notes) {
            core::writeStandardOutput("NOTE " + core::escapeControlCharacters(note) + "\n");
        }
    }
    return !drive->unresponsive;
}

void readChunkSize(std::size_t& i, const Args& args, DoctorOptions& options) {
    const std::uint64_t gib = parseUnsignedOption(i, args);
    // The range is tested before the shift, since afterwards an overflow could no longer be seen.
    // Zero is refused too; 4 passes and becomes 4294967296 bytes.
    if (gib == 0 || gib > maxChunkSizeGib) throw ToolError("--chunk-size-gib is out of range");
    options.chunkSizeBytes = gib << 30;
}

void readRedundancy(std::size_t& i, const Args& args, DoctorOptions& options) {
    const std::int32_t percent = parseIntOption(i, args);
    // Both ends are allowed: 1 and 100 pass, 0 and 101 throw, and the options keep their former
    // value.
    if (percent < 1 || percent > 100) throw ToolError("--par2-redundancy must be between 1 and 100");
    options.par2Redundancy = percent;
}

// An entry either names the member to fill or a reader function for a value with a range of its
// own. doctorOptionWords is drawn from the same table, so an option added here is parsed and
// listed together.
constexpr CommandOption<DoctorOptions> kDoctorOptions[] = {
    {"--drive", &DoctorOptions::drive},
    {"--out", FolderValue{&DoctorOptions::out}},
    {"--chunk-size-gib", &readChunkSize},
    {"--par2-redundancy", &readRedundancy},
};

}  // namespace

DoctorOptions parseDoctorOptions(const Args& args) {
    DoctorOptions options;
    // Parsing starts at index 2, past the program path and the word "doctor".
    parseCommandOptions(args, 2, kDoctorOptions, options);
    // A well-formed number that no drive has is reported missing by the drive check.
    if (options.drive && *options.drive < 0) throw ToolError("invalid physical drive number");
    return options;
}

// The lambdas only wrap the calls: nothing is queried until runDoctor invokes them, so building
// the services costs nothing and cannot fail on a bad drive.
DoctorServices systemDoctorServices() {
    DoctorServices services;
    services.isElevated = [] { return platform::isProcessElevated(); };
    services.describeRecoveryEngine = [] { return integrity::describeRecoveryEngine(); };
    services.enumerateDrives = [] { return sources::enumerateDrives(); };
    services.temporaryDirectory = [] { return platform::temporaryDirectory(); };
    services.destinationFacts = [](const std::filesystem::path& out, std::int32_t drive, std::uint64_t bytes,
                                   std::int32_t redundancy, std::uint64_t chunk) {
        return sources::estimateDestinationSpace(out, drive, bytes, redundancy, chunk);
    };
    return services;
}

// With the present table the text is "inspect, archive (except --from-image), resume (except of an
// image file), mount, drive-health, and unmount require administrator privileges".
std::string adminRequirementNote() {
    // Taken from the command records, so the warning names every command that asks for root, and
    // the runs of them that do not (an image import reads a file, not a device).
    std::vector<std::string> named;
    for (const CommandRecord& record : commandRecords()) {
        // Entries that the program starts itself, or that have no handler in the table, are left
        // out: they are not commands for a user to run.
        if (record.rights != CommandRights::needsRoot || !record.handler || record.internal) continue;
        named.push_back(record.unelevatedRuns.empty() ? record.word
                                                      : record.word + " (except " + record.unelevatedRuns + ")");
    }
    std::string list;
    for (std::size_t i = 0; i < named.size(); ++i) {
        // The separator goes before each name but the first, and the last name gets the "and".
        // With six names, indexes 1 to 4 add ", " and index 5 adds ", and ".
        if (i > 0) list += i + 1 == named.size() ? ", and " : ", ";
        list += named[i];
    }
    return list + " require administrator privileges";
}

// The result says whether the free space could be determined, not whether it is enough. Low space
// gives a warning or low=true, and the check still passes.
bool checkFreeSpace(const std::string& label, const std::filesystem::path& path, std::uint64_t threshold) {
    const std::filesystem::path absolute = core::absolutePathOrGiven(path);
    const std::string shown = core::pathToUtf8(absolute);
    // A folder that does not exist yet is made by the capture: its space is that of the nearest
    // folder above it that exists.
    std::filesystem::path queried = absolute;
    platform::FileStatus status;
    const int statusError = platform::fileStatusFollowingLinks(absolute, status);
    // Two signs that the folder is not there: ENOTDIR, when something along the path is not a
    // folder, and a successful query that reports the kind as missing. After other errors the path
    // itself is queried, so that the volume query reports on it.
    if (statusError == ENOTDIR || (statusError == 0 && status.kind == platform::FileStatus::Kind::missing)) {
        const auto nearest = sources::nearestExistingDirectory(absolute);
        // The ancestor is looked at again and used only if it is a folder; otherwise the path as
        // given is queried. `status` is overwritten here, so it no longer describes the requested
        // path afterwards. The output keeps showing the requested path, not the ancestor.
        if (!nearest.empty() && platform::fileStatusFollowingLinks(nearest, status) == 0 &&
            status.kind == platform::FileStatus::Kind::folder) {
            queried = nearest;
        }
    }
    platform::VolumeSpace space;
    const int spaceFailure = platform::volumeSpace(queried, space);
    const std::error_code spaceError(spaceFailure, std::generic_category());
    const bool known = spaceFailure == 0;
    // `known` comes first because freeBytes means nothing after a failed query. Exactly the
    // threshold is not low.
    const bool low = known && space.freeBytes < threshold;
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("check");
        core::appendStringField(event, "name", label + "_space");
        core::appendBoolField(event, "ok", known);
        core::appendStringField(event, "path", shown);
        if (!known) {
            core::appendStringField(event, "detail", spaceError.message());
        } else {
            core::appendUnsignedField(event, "available_bytes", space.freeBytes);
            core::appendBoolField(event, "low", low);
        }
        core::emitEvent(event);
    } else if (!known) {
        core::writeStandardOutput(label + "_space=error path=" + core::escapeControlCharacters(shown) +
                                  " detail=" + spaceError.message() + "\n");
    } else {
        core::writeStandardOutput(label + "_space_available=" + core::formatByteSize(space.freeBytes) +
                                  " path=" + core::escapeControlCharacters(shown) + "\n");
        if (low) core::writeStandardOutput("WARN " + label + " free space is low\n");
    }
    return known;
}

bool checkDestination(const DoctorServices& services, const std::filesystem::path& out, std::int32_t driveNumber,
                      const std::vector<sources::DriveInfo>& drives, std::uint64_t chunkSize, std::int32_t redundancy) {
    // -1 stands for no chosen drive. That case and a number that is not in the list both give a
    // source size of 0, while the number itself is still passed on.
    const sources::DriveInfo* source = driveNumber >= 0 ? findDrive(drives, driveNumber) : nullptr;
    const std::uint64_t sourceBytes = source != nullptr ? source->size : 0;
    // Mind the order: redundancy goes before chunk size here, the reverse of this function's own
    // parameters. Both are integers, so a swap would compile without an error.
    const sources::DestinationFacts facts =
        services.destinationFacts(out, driveNumber, sourceBytes, redundancy, chunkSize);
    std::vector<sources::DestinationFinding> findings = sources::destinationPreflight(facts);
    // What archive refuses before anything else: a folder inside an archive.
    if (std::string problem = core::outputInsideArchiveProblem(out, "--out"); !problem.empty()) {
        // Put at the front so that it is reported first. It is not advisory, so it alone fails the
        // destination.
        findings.insert(findings.begin(), {"destination-inside-archive", false, std::move(problem)});
    }
    bool ok = true;
    // One finding that is not advisory is enough to fail; with no findings the destination passes.
    for (const sources::DestinationFinding& finding : findings) ok = ok && finding.advisory;
    // Guards the calls to front() below, which are undefined on an empty vector. If the
    // destination spans several disks, the first one is shown.
    const bool diskShown = facts.diskKnown && !facts.diskNumbers.empty();

    if (core::porcelainMode()) {
        std::string event = core::beginEvent("check");
        core::appendStringField(event, "name", "destination");
        core::appendBoolField(event, "ok", ok);
        core::appendStringField(event, "path", core::pathToUtf8(facts.path));
        core::appendBoolField(event, "writable", facts.writable);
        core::appendBoolField(event, "remote", facts.remote);
        core::appendStringField(event, "filesystem", facts.filesystem);
        core::appendBoolField(event, "disk_known", facts.diskKnown);
        core::appendBoolField(event, "shares_disk_with_source", facts.sharesDiskWithSource);
        if (diskShown) core::appendIntField(event, "disk_number", static_cast<std::int32_t>(facts.diskNumbers.front()));
        if (facts.freeSpaceKnown) core::appendUnsignedField(event, "free_bytes", facts.freeBytes);
        if (facts.estimateKnown)
            core::appendUnsignedField(event, "estimated_archive_bytes", facts.estimatedArchiveBytes);
        core::emitEvent(event);
        // One event per finding follows the summary, named for example
        // "destination:destination-inside-archive". An advisory finding has ok=true, so a reader
        // that looks at ok alone agrees with the summary.
        for (const sources::DestinationFinding& finding : findings) {
            std::string check = core::beginEvent("check");
            core::appendStringField(check, "name", "destination:" + finding.code);
            core::appendBoolField(check, "ok", finding.advisory);
            core::appendBoolField(check, "advisory", finding.advisory);
            core::appendStringField(check, "detail", finding.detail);
            core::emitEvent(check);
        }
        return ok;
    }
    std::string line = "destination=" + core::escapeControlCharacters(core::pathToUtf8(facts.path)) +
                       " writable=" + (facts.writable ? "1" : "0");
    if (!facts.filesystem.empty()) line += " fs=" + facts.filesystem;
    line += diskShown ? " disk=" + std::to_string(facts.diskNumbers.front()) : std::string(" disk=unknown");
    if (facts.freeSpaceKnown) line += " free=" + core::formatByteSize(facts.freeBytes);
    if (facts.estimateKnown) line += " estimate=" + core::formatByteSize(facts.estimatedArchiveBytes);
    core::writeStandardOutput(line + "\n");
    for (const sources::DestinationFinding& finding : findings) {
        core::writeStandardOutput((finding.advisory ? "NOTE " : "FAIL ") +
                                  core::escapeControlCharacters(finding.detail) + "\n");
    }
    return ok;
}

int runDoctor(const Args& args, const DoctorServices& services) {
    // Parsed before anything is written, so a faulty option throws without leaving half a report.
    const DoctorOptions options = parseDoctorOptions(args);
    if (!core::porcelainMode()) core::writeStandardOutput("doctor\n");
    checkAdmin(services);
    bool ok = checkRecoveryEngine(services);
    const std::vector<sources::DriveInfo> drives = services.enumerateDrives();
    // The check stands to the left of && so that it runs even if an earlier one failed. Written as
    // `ok && check`, a missing engine would suppress this report.
    ok = checkFreeSpace("temp", services.temporaryDirectory(), lowSpaceThreshold) && ok;
    if (options.out) {
        // Both results are stored before they are combined, for the same reason: a failed space
        // query must not skip the destination report.
        const bool space = checkFreeSpace("output", *options.out, lowSpaceThreshold);
        // The parser refuses negative numbers, so -1 cannot be confused with a drive that was
        // asked for.
        const bool destination = checkDestination(services, *options.out, options.drive.value_or(-1), drives,
                                                  options.chunkSizeBytes, options.par2Redundancy);
        ok = ok && space && destination;
    }
    reportDriveCount(drives);
    if (options.drive) {
        ok = checkDrive(drives, *options.drive) && ok;
    } else if (!core::porcelainMode()) {
        core::writeStandardOutput("NOTE pass --drive N for selected-drive cautions\n");
    }
    if (core::porcelainMode()) {
        std::string event = core::beginEvent("result");
        core::appendStringField(event, "cmd", "doctor");
        core::appendBoolField(event, "ok", ok);
        core::emitEvent(event);
    } else {
        core::writeStandardOutput(std::string("doctor_ok=") + (ok ? "1" : "0") + "\n");
    }
    // 2 means that a check failed; faulty options do not get this far, since they throw.
    return ok ? 0 : 2;
}

int cmdDoctor(const Args& args) { return runDoctor(args, systemDoctorServices()); }

std::vector<std::string_view> doctorOptionWords() { return optionWords(kDoctorOptions); }

}  // namespace ovl::commands
