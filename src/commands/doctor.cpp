#include "commands/doctor.h"

#include <system_error>

#include "base/tool_error.h"
#include "core/console_output.h"
#include "commands/option_table.h"
#include "core/paths.h"
#include "core/porcelain.h"
#include "core/text.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_notes.h"

namespace ovl {
namespace {

constexpr std::uint64_t lowSpaceThreshold = 10ull << 30;
constexpr std::uint64_t maxChunkSizeGib = (1ull << 34) - 1;

void checkAdmin(const DoctorServices& services) {
    const bool admin = services.isElevated();
    if (porcelainMode()) {
        std::string event = beginEvent("check");
        appendStringField(event, "name", "admin");
        appendBoolField(event, "ok", admin);
        appendStringField(event, "detail", admin ? std::string() : adminRequirementNote());
        emitEvent(event);
        return;
    }
    writeStandardOutput(std::string("admin=") + (admin ? "1" : "0") + "\n");
    if (!admin) writeStandardOutput("WARN " + adminRequirementNote() + "\n");
}

bool checkRecoveryEngine(const DoctorServices& services) {
    try {
        const RecoveryEngineInfo info = services.describeRecoveryEngine();
        const std::string path = pathToUtf8(info.path);
        if (porcelainMode()) {
            std::string event = beginEvent("check");
            appendStringField(event, "name", "par2");
            appendBoolField(event, "ok", true);
            appendStringField(event, "path", path);
            appendStringField(event, "sha256", info.sha256);
            appendStringField(event, "authenticode", info.authenticode);
            appendBoolField(event, "attested", info.attested);
            appendBoolField(event, "user_override", info.user_override);
            appendStringField(event, "detail", info.detail);
            emitEvent(event);
        } else {
            writeStandardOutput(std::string("par2=ok attested=") + (info.attested ? "1" : "0") + " path=" + path +
                        " sha256=" + info.sha256 + " authenticode=" + info.authenticode + "\n");
            if (!info.detail.empty()) writeStandardOutput("NOTE " + info.detail + "\n");
        }
        return true;
    } catch (const ToolError& e) {
        if (porcelainMode()) {
            std::string event = beginEvent("check");
            appendStringField(event, "name", "par2");
            appendBoolField(event, "ok", false);
            appendStringField(event, "detail", e.what());
            emitEvent(event);
        } else {
            writeStandardOutput(std::string("par2=missing detail=") + e.what() + "\n");
        }
        return false;
    }
}

const DriveInfo* findDrive(const std::vector<DriveInfo>& drives, std::int32_t number) {
    for (const DriveInfo& drive : drives) {
        if (drive.number == number) return &drive;
    }
    return nullptr;
}

void reportDriveCount(const std::vector<DriveInfo>& drives) {
    if (porcelainMode()) {
        std::string event = beginEvent("check");
        appendStringField(event, "name", "drives");
        appendBoolField(event, "ok", !drives.empty());
        appendUnsignedField(event, "count", drives.size());
        emitEvent(event);
        return;
    }
    writeStandardOutput("drives_found=" + std::to_string(drives.size()) + "\n");
}

bool checkDrive(const std::vector<DriveInfo>& drives, std::int32_t number) {
    const DriveInfo* drive = findDrive(drives, number);
    if (drive == nullptr) {
        if (porcelainMode()) {
            std::string event = beginEvent("check");
            appendStringField(event, "name", "drive");
            appendBoolField(event, "ok", false);
            appendIntField(event, "number", number);
            appendStringField(event, "detail", "drive not found");
            emitEvent(event);
        } else {
            writeStandardOutput("drive=" + std::to_string(number) + " status=missing\n");
        }
        return false;
    }
    const std::vector<std::string> notes = driveWarnings(*drive);
    if (porcelainMode()) {
        std::string event = beginEvent("check");
        appendStringField(event, "name", "drive");
        appendBoolField(event, "ok", !drive->unresponsive);
        appendIntField(event, "number", drive->number);
        appendUnsignedField(event, "size_bytes", drive->size);
        appendUnsignedField(event, "sector_size", drive->sectorSize);
        appendStringField(event, "bus", drive->bus);
        appendStringField(event, "model", drive->model);
        appendCStringField(event, "media", mediaKindName(drive->mediaKind));
        appendStringField(event, "retention_advice", flashRetentionNote(drive->isFlash(), std::nullopt));
        appendStringArrayField(event, "notes", notes);
        emitEvent(event);
    } else {
        writeStandardOutput("drive=" + std::to_string(drive->number) + " size=" + formatByteSize(drive->size) +
                    " sector_size=" + std::to_string(drive->sectorSize) + " bus=" + drive->bus +
                    " model=" + drive->model + "\n");
        for (const std::string& note : notes) writeStandardOutput("NOTE " + note + "\n");
    }
    return !drive->unresponsive;
}

void readChunkSize(std::size_t& i, const Args& args, DoctorOptions& options) {
    const std::uint64_t gib = parseUnsignedOption(i, args);
    if (gib == 0 || gib > maxChunkSizeGib) throw ToolError("--chunk-size-gib is out of range");
    options.chunkSizeBytes = gib << 30;
}

void readRedundancy(std::size_t& i, const Args& args, DoctorOptions& options) {
    const std::int32_t percent = parseIntOption(i, args);
    if (percent < 1 || percent > 100) throw ToolError("--par2-redundancy must be between 1 and 100");
    options.par2Redundancy = percent;
}

constexpr CommandOption<DoctorOptions> kDoctorOptions[] = {
    {"--drive", &DoctorOptions::drive},
    {"--out", &DoctorOptions::out},
    {"--chunk-size-gib", &readChunkSize},
    {"--par2-redundancy", &readRedundancy},
};

}  // namespace

DoctorOptions parseDoctorOptions(const Args& args) {
    DoctorOptions options;
    parseCommandOptions(args, 2, kDoctorOptions, options);
    // A well-formed number that no drive has is reported missing by the drive check.
    if (options.drive && *options.drive < 0) throw ToolError("invalid physical drive number");
    return options;
}

DoctorServices systemDoctorServices() {
    DoctorServices services;
    services.isElevated = [] { return platform::isProcessElevated(); };
    services.describeRecoveryEngine = [] { return describeRecoveryEngine(); };
    services.enumerateDrives = [] { return enumerateDrives(); };
    services.temporaryDirectory = [] { return platform::temporaryDirectory(); };
    services.destinationFacts = [](const std::filesystem::path& out, std::int32_t drive, std::uint64_t bytes,
                                   std::int32_t redundancy, std::uint64_t chunk) {
        return estimateDestinationSpace(out, drive, bytes, redundancy, chunk);
    };
    return services;
}

std::string adminRequirementNote() {
    // An image import reads a file, not a device: it runs without those rights.
    return std::string("archive (except --from-image), inspect, mount, and unmount") + " require " + "administrator" +
           " privileges";
}

bool checkFreeSpace(const std::string& label, const std::filesystem::path& path, std::uint64_t threshold) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    const std::string shown = pathToUtf8(absolute);
    // A folder that does not exist yet is made by the capture: its space is that of the nearest
    // folder above it that exists.
    std::filesystem::path queried = absolute;
    if (std::filesystem::status(absolute, error).type() == std::filesystem::file_type::not_found) {
        const auto nearest = nearestExistingDirectory(absolute);
        if (!nearest.empty() && std::filesystem::is_directory(nearest, error)) queried = nearest;
    }
    std::error_code spaceError;
    const std::filesystem::space_info space = std::filesystem::space(queried, spaceError);
    const bool known = !spaceError;
    const bool low = known && space.available < threshold;
    if (porcelainMode()) {
        std::string event = beginEvent("check");
        appendStringField(event, "name", label + "_space");
        appendBoolField(event, "ok", known);
        appendStringField(event, "path", shown);
        if (!known) {
            appendStringField(event, "detail", spaceError.message());
        } else {
            appendUnsignedField(event, "available_bytes", space.available);
            appendBoolField(event, "low", low);
        }
        emitEvent(event);
    } else if (!known) {
        writeStandardOutput(label + "_space=error path=" + shown + " detail=" + spaceError.message() + "\n");
    } else {
        writeStandardOutput(label + "_space_available=" + formatByteSize(space.available) + " path=" + shown + "\n");
        if (low) writeStandardOutput("WARN " + label + " free space is low\n");
    }
    return known;
}

bool checkDestination(const DoctorServices& services, const std::filesystem::path& out, std::int32_t driveNumber,
                      const std::vector<DriveInfo>& drives, std::uint64_t chunkSize, std::int32_t redundancy) {
    const DriveInfo* source = driveNumber >= 0 ? findDrive(drives, driveNumber) : nullptr;
    const std::uint64_t sourceBytes = source != nullptr ? source->size : 0;
    const DestinationFacts facts = services.destinationFacts(out, driveNumber, sourceBytes, redundancy, chunkSize);
    const std::vector<DestinationFinding> findings = destinationPreflight(facts);
    bool ok = true;
    for (const DestinationFinding& finding : findings) ok = ok && finding.advisory;
    const bool diskShown = facts.diskKnown && !facts.diskNumbers.empty();

    if (porcelainMode()) {
        std::string event = beginEvent("check");
        appendStringField(event, "name", "destination");
        appendBoolField(event, "ok", ok);
        appendStringField(event, "path", pathToUtf8(facts.path));
        appendBoolField(event, "writable", facts.writable);
        appendBoolField(event, "remote", facts.remote);
        appendStringField(event, "filesystem", facts.filesystem);
        appendBoolField(event, "disk_known", facts.diskKnown);
        appendBoolField(event, "shares_disk_with_source", facts.sharesDiskWithSource);
        if (diskShown) appendIntField(event, "disk_number", static_cast<std::int32_t>(facts.diskNumbers.front()));
        if (facts.freeSpaceKnown) appendUnsignedField(event, "free_bytes", facts.freeBytes);
        if (facts.estimateKnown) appendUnsignedField(event, "estimated_archive_bytes", facts.estimatedArchiveBytes);
        emitEvent(event);
        for (const DestinationFinding& finding : findings) {
            std::string check = beginEvent("check");
            appendStringField(check, "name", "destination:" + finding.code);
            appendBoolField(check, "ok", finding.advisory);
            appendBoolField(check, "advisory", finding.advisory);
            appendStringField(check, "detail", finding.detail);
            emitEvent(check);
        }
        return ok;
    }
    std::string line = "destination=" + pathToUtf8(facts.path) + " writable=" + (facts.writable ? "1" : "0");
    if (!facts.filesystem.empty()) line += " fs=" + facts.filesystem;
    line += diskShown ? " disk=" + std::to_string(facts.diskNumbers.front()) : std::string(" disk=unknown");
    if (facts.freeSpaceKnown) line += " free=" + formatByteSize(facts.freeBytes);
    if (facts.estimateKnown) line += " estimate=" + formatByteSize(facts.estimatedArchiveBytes);
    writeStandardOutput(line + "\n");
    for (const DestinationFinding& finding : findings) {
        writeStandardOutput((finding.advisory ? "NOTE " : "FAIL ") + finding.detail + "\n");
    }
    return ok;
}

int runDoctor(const Args& args, const DoctorServices& services) {
    const DoctorOptions options = parseDoctorOptions(args);
    if (!porcelainMode()) writeStandardOutput("doctor\n");
    checkAdmin(services);
    bool ok = checkRecoveryEngine(services);
    const std::vector<DriveInfo> drives = services.enumerateDrives();
    ok = checkFreeSpace("temp", services.temporaryDirectory(), lowSpaceThreshold) && ok;
    if (options.out) {
        const bool space = checkFreeSpace("output", *options.out, lowSpaceThreshold);
        const bool destination = checkDestination(services, *options.out, options.drive.value_or(-1), drives,
                                                  options.chunkSizeBytes, options.par2Redundancy);
        ok = ok && space && destination;
    }
    reportDriveCount(drives);
    if (options.drive) {
        ok = checkDrive(drives, *options.drive) && ok;
    } else if (!porcelainMode()) {
        writeStandardOutput("NOTE pass --drive N for selected-drive cautions\n");
    }
    if (porcelainMode()) {
        std::string event = beginEvent("result");
        appendStringField(event, "cmd", "doctor");
        appendBoolField(event, "ok", ok);
        emitEvent(event);
    } else {
        writeStandardOutput(std::string("doctor_ok=") + (ok ? "1" : "0") + "\n");
    }
    return ok ? 0 : 2;
}

int cmdDoctor(const Args& args) { return runDoctor(args, systemDoctorServices()); }

}  // namespace ovl
