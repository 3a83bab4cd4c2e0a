/*
 * Reads the current health of one drive through a device backend and records the outcome in a
 * snapshot. queryDriveHealth gives both queries the same status when the number or the device
 * cannot be used; otherwise it opens the device and runs the ATA and NVMe queries in turn on the
 * same handle. Each query writes its own status and detail, so one can fail while the other
 * delivers data. System errors, and NVMe completion statuses turned into such errors, become query
 * statuses through healthStatusForError.
 */
#include "sources/drive_health_query.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/paths.h"
#include "core/time_text.h"
#include "platform/system_failure.h"
#include "sources/ata_pass_through.h"
#include "sources/drive_enumeration.h"
#include "sources/drive_info.h"

namespace ovl::sources {
namespace {

// Labels for the status details; the requests themselves go out as pass-through commands further
// down.
constexpr const char* ataOperation = "IOCTL_STORAGE_PREDICT_FAILURE";
constexpr const char* nvmeOperation = "IOCTL_STORAGE_QUERY_PROPERTY(NVMe health log)";
constexpr std::uint32_t highestPhysicalDriveNumber = 65535;

constexpr std::uint8_t nvmeGetLogPage = 0x02;
constexpr std::uint8_t nvmeSmartHealthLog = 0x02;
// As a namespace id, all ones asks for the log of the whole controller instead of one namespace.
constexpr std::uint32_t nvmeControllerScope = 0xFFFFFFFF;

// Completion statuses of the NVMe command set (status code type << 8 | status code).
constexpr std::uint32_t nvmeInvalidOpcode = 0x001;
constexpr std::uint32_t nvmeInvalidField = 0x002;
constexpr std::uint32_t nvmeInvalidLogPage = 0x109;
constexpr std::uint32_t nvmeHostAbortedCommand = 0x371;

// Owns a device handle of the backend and closes it on every path.
class HealthDeviceHandle {
public:
    // Takes over an open handle; the destructor closes it without a test, so pass a valid one. The
    // backend is held by reference and has to outlive this object.
    HealthDeviceHandle(platform::DriveHealthBackend& backend, int handle) : backend_(backend), handle_(handle) {}
    ~HealthDeviceHandle() { backend_.close(handle_); }
    // A copy would close the same handle a second time.
    HealthDeviceHandle(const HealthDeviceHandle&) = delete;
    HealthDeviceHandle& operator=(const HealthDeviceHandle&) = delete;
    int get() const { return handle_; }

private:
    platform::DriveHealthBackend& backend_;
    int handle_;
};

// For outcomes reached before any command is sent, which hold for both queries alike.
void setBoth(HealthSnapshot& snapshot, HealthQueryStatus status, const std::string& detail) {
    snapshot.ataQueryStatus = status;
    snapshot.ataStatusDetail = detail;
    snapshot.nvmeQueryStatus = status;
    snapshot.nvmeStatusDetail = detail;
}

void ataFailed(HealthSnapshot& snapshot, int error) {
    snapshot.ataQueryStatus = healthStatusForError(error);
    snapshot.ataStatusDetail = platform::describeSystemFailure(ataOperation, error);
}

void ataTruncated(HealthSnapshot& snapshot) {
    snapshot.ataQueryStatus = HealthQueryStatus::ioError;
    snapshot.ataStatusDetail = "IOCTL_STORAGE_PREDICT_FAILURE returned a truncated response";
}

// Failure prediction and the SMART page are one query: both answers or the first failure.
void queryAta(platform::DriveHealthBackend& backend, int handle, std::uint32_t timeoutMs, HealthSnapshot& snapshot) {
    const auto statusCdb = smartReturnStatusCdb();
    // This command moves no data, so zero bytes are expected; the answer comes back in the
    // registers.
    const auto status = interpretAtaPassThrough(backend.scsiCommand(handle, statusCdb, {}, timeoutMs), 0);
    if (status.error != 0) return ataFailed(snapshot, status.error);
    const SmartVerdict verdict = status.registers ? smartVerdict(*status.registers) : SmartVerdict::unknown;
    // Missing registers and registers without a clear verdict are treated alike, and the page is
    // then not read.
    if (verdict == SmartVerdict::unknown) return ataTruncated(snapshot);

    std::array<std::uint8_t, smartPageSize> page{};
    const auto readCdb = smartReadDataCdb();
    const auto read = interpretAtaPassThrough(backend.scsiCommand(handle, readCdb, page, timeoutMs),
                                              static_cast<std::uint32_t>(page.size()));
    if (read.error != 0) return ataFailed(snapshot, read.error);
    if (read.transferred < page.size()) return ataTruncated(snapshot);

    // The data fields are filled from here on, once both commands have succeeded; an earlier
    // return leaves predictFailureKnown and ataSmartDataPresent as they were.
    snapshot.ataQueryStatus = HealthQueryStatus::available;
    snapshot.ataStatusDetail = "IOCTL_STORAGE_PREDICT_FAILURE returned an ATA/vendor SMART page";
    snapshot.predictFailureKnown = true;
    snapshot.predictFailure = verdict == SmartVerdict::failurePredicted;
    snapshot.ataSmartDataPresent = true;
    snapshot.ataSmartData = page;
    parseSmartAttributes(snapshot);
}

int errorForNvmeStatus(std::uint32_t status) {
    // Keeps the 3 type bits and 8 code bits and drops the flags above them: 0x4002 becomes 0x002,
    // an invalid field.
    switch (status & 0x7FF) {
        case nvmeInvalidOpcode:
        case nvmeInvalidField:
        case nvmeInvalidLogPage:
            return EOPNOTSUPP;
        case nvmeHostAbortedCommand:
            return ECANCELED;
        default:
            return EIO;
    }
}

void queryNvme(platform::DriveHealthBackend& backend, int handle, std::uint32_t timeoutMs, HealthSnapshot& snapshot) {
    platform::NvmeAdminCommand command;
    command.opcode = nvmeGetLogPage;
    command.namespaceId = nvmeControllerScope;
    // Number of dwords minus one in bits 16-27, the log identifier in bits 0-7.
    command.cdw10 = nvmeSmartHealthLog | static_cast<std::uint32_t>((nvmeHealthLogSize / 4 - 1) << 16);
    std::array<std::uint8_t, nvmeHealthLogSize> log{};
    const auto outcome = backend.nvmeAdminCommand(handle, command, log, timeoutMs);
    // An error from the backend outranks the completion status, and either one ends up as a single
    // error number for the shared mapping below.
    const int error =
        outcome.error != 0 ? outcome.error : (outcome.status != 0 ? errorForNvmeStatus(outcome.status) : 0);
    if (error != 0) {
        snapshot.nvmeQueryStatus = healthStatusForError(error);
        snapshot.nvmeStatusDetail = platform::describeSystemFailure(nvmeOperation, error);
        return;
    }
    snapshot.nvmeQueryStatus = HealthQueryStatus::available;
    snapshot.nvmeStatusDetail = "standardized NVMe SMART / Health Information log page 02h";
    snapshot.nvmeHealthLogPresent = true;
    snapshot.nvmeHealthLog = log;
    parseNvmeHealthLog(snapshot);
}

bool isOpticalOrFloppy(std::uint32_t number) {
    // Half-open range: base itself counts, base + maxDrivesPerKind does not.
    const auto inRange = [&](std::int32_t base) {
        return number >= static_cast<std::uint32_t>(base) &&
               number < static_cast<std::uint32_t>(base + maxDrivesPerKind);
    };
    return inRange(opticalDriveBase) || inRange(floppyDriveBase);
}

}  // namespace

// An error without a case of its own, ENOENT for example, becomes ioError. ECANCELED counts as a
// time-out, which is how a host-aborted NVMe command is reported.
HealthQueryStatus healthStatusForError(int error) {
    switch (error) {
        case ENOTTY:
        case ENOSYS:
        case EOPNOTSUPP:
        case EINVAL:
        case ENODEV:
            return HealthQueryStatus::unsupported;
        case EACCES:
        case EPERM:
            return HealthQueryStatus::accessDenied;
        case ETIMEDOUT:
        case ECANCELED:
            return HealthQueryStatus::timedOut;
        default:
            return HealthQueryStatus::ioError;
    }
}

HealthSnapshot queryDriveHealth(std::uint32_t driveNumber, std::int32_t timeoutMs) {
    return queryDriveHealth(driveNumber, timeoutMs, DriveHealthQuerySettings{});
}

HealthSnapshot queryDriveHealth(std::uint32_t driveNumber, std::int32_t timeoutMs,
                                const DriveHealthQuerySettings& settings) {
    HealthSnapshot snapshot;
    snapshot.capturedUtc = core::utcTimestampNow();
    snapshot.driveNumber = static_cast<std::int32_t>(driveNumber);
    // Tested before the upper limit, so these numbers are reported as unsupported whatever their
    // size.
    if (isOpticalOrFloppy(driveNumber)) {
        setBoth(snapshot, HealthQueryStatus::unsupported, "SMART health is not available for optical or floppy media");
        return snapshot;
    }
    if (driveNumber > highestPhysicalDriveNumber) {
        setBoth(snapshot, HealthQueryStatus::ioError, "invalid physical drive number");
        return snapshot;
    }

    const auto backend = settings.devices ? settings.devices : platform::systemDriveHealthBackend();
    const auto path = driveDevicePath(static_cast<std::int32_t>(driveNumber), settings.roots);
    if (path.empty()) {
        // No disk has this number: the same outcome as a device node that does not exist.
        setBoth(snapshot, healthStatusForError(ENOENT),
                platform::describeSystemFailure("opening drive " + std::to_string(driveNumber), ENOENT));
        return snapshot;
    }
    auto opened = backend->open(path, platform::HealthDeviceAccess::read);
    // Retried with query-only access when permission was the problem; other errors are final. If
    // the second attempt fails too, its error is the one reported.
    if (opened.handle < 0 && (opened.error == EACCES || opened.error == EPERM)) {
        opened = backend->open(path, platform::HealthDeviceAccess::queryOnly);
    }
    if (opened.handle < 0) {
        setBoth(snapshot, healthStatusForError(opened.error),
                platform::describeSystemFailure("opening " + core::pathToUtf8(path), opened.error));
        return snapshot;
    }
    // Declared after backend, so it is destroyed first and can still close the handle.
    HealthDeviceHandle device(*backend, opened.handle);
    // A negative value would turn into a huge unsigned time-out, -1 into 4294967295, so anything
    // below 1 becomes 1.
    const auto timeout = static_cast<std::uint32_t>(std::max(timeoutMs, 1));
    // The time-out is handed to each command, not shared between them: the ATA query can send two
    // and the NVMe query sends one.
    queryAta(*backend, device.get(), timeout, snapshot);
    queryNvme(*backend, device.get(), timeout, snapshot);
    return snapshot;
}

}  // namespace ovl::sources
