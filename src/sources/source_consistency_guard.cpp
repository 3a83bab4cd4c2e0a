#include "sources/source_consistency_guard.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/tool_error.h"
#include "core/log.h"
#include "core/porcelain.h"
#include "platform/error_sentence.h"
#include "platform/errors.h"
#include "platform/mount_request.h"

namespace ovl::sources {
namespace {

const char* const busyDetail =
    "Ostrandvale could not temporarily take the source volume offline. A NAS destination is supported and does not "
    "cause this refusal unless the share is hosted from the same source drive. Strict consistency stopped before any "
    "drive sectors were copied.";

const std::vector<std::string> busySteps = {
    "Close File Explorer windows and any files, terminals, backup tools, antivirus scans, or sync apps using the "
    "source drive.",
    "Pause those tools, wait a few seconds, then retry. Ostrandvale will again try to take the source offline before "
    "copying any sectors.",
    "If the drive cannot be made idle, choose Best effort. Ostrandvale will still try to take each volume offline, "
    "but will continue when one remains in use. Files that change may not represent one point in time.",
};

bool isBusyFailure(int error) { return platform::isBusyError(error) || platform::isAccessDeniedError(error); }

// Filesystems whose subvolumes are mounted by an option rather than through a bind.
bool mountsSubvolumeByOption(const platform::MountEntry& entry) {
    return entry.superOptions.find("subvol=") != std::string::npos;
}

}  // namespace

ConsistencyProblem consistencyProblem(const std::string& code) {
    if (code == "source-volume-discovery-incomplete") {
        return {code,
                "Windows could not identify every disk-backed volume",
                "Strict consistency stopped before imaging because Ostrandvale could not prove that every volume "
                "belonging to the source drive was found. Virtual-drive, sync, encryption, or filesystem software can "
                "sometimes prevent that check.",
                {"Quit virtual-drive and sync software temporarily, then retry.",
                 "Reconnect the source drive directly and run Computer check to look for another device or permission "
                 "problem.",
                 "If the source cannot be made idle, open Advanced options and choose Best effort under Files in use "
                 "on the source. Files that change during capture may not represent one point in time."}};
    }
    if (code == "source-volume-open-failed") {
        return {code,
                "Ostrandvale could not prepare the source volume",
                "Windows would not let Ostrandvale open a source volume for the temporary consistency guard. Strict "
                "consistency stopped before any drive sectors were copied.",
                {"Close File Explorer windows, terminals, and programs using files on the source drive, then retry.",
                 "Check whether encryption, security, backup, or sync software is controlling the source drive.",
                 "Run Computer check and copy the diagnostics below if the problem continues."}};
    }
    if (code == "source-volume-busy") return {code, "The source drive is still in use", busyDetail, busySteps};
    if (code == "source-volume-lock-failed") {
        return {code, "Windows could not lock the source drive", busyDetail, busySteps};
    }
    if (code == "source-volume-dismount-failed") {
        return {code,
                "Windows could not take the source drive offline",
                "Ostrandvale locked the source volume, but Windows could not temporarily take it offline. The lock "
                "was released and strict consistency stopped before imaging.",
                {"Close File Explorer windows and every program using the source drive, then retry.",
                 "Pause backup, antivirus, indexing, and sync activity that may reopen files on the source.",
                 "Retry after those programs are paused. If Windows still cannot take the source offline, choose Best "
                 "effort; files that change during capture may not all represent the same moment in time."}};
    }
    throw ToolError("unknown source consistency problem: " + code);
}

SourceConsistencyGuard::SourceConsistencyGuard() = default;

SourceConsistencyGuard::SourceConsistencyGuard(std::int32_t driveNumber, ConsistencyMode mode)
    : SourceConsistencyGuard(driveNumber, mode, ConsistencyEnvironment{}) {}

SourceConsistencyGuard::SourceConsistencyGuard(std::int32_t driveNumber, ConsistencyMode mode,
                                               ConsistencyEnvironment environment)
    : environment_(std::move(environment)) {
    if (!environment_.volumes) environment_.volumes = platform::systemVolumeControl();
    engage(driveNumber, mode);
}

SourceConsistencyGuard::SourceConsistencyGuard(SourceConsistencyGuard&& other) noexcept
    : environment_(std::move(other.environment_)),
      report_(std::exchange(other.report_, SourceConsistencyReport{})),
      volumeMounts_(std::exchange(other.volumeMounts_, {})),
      locks_(std::exchange(other.locks_, {})) {}

SourceConsistencyGuard& SourceConsistencyGuard::operator=(SourceConsistencyGuard&& other) noexcept {
    if (this == &other) return *this;
    release();
    environment_ = std::move(other.environment_);
    report_ = std::exchange(other.report_, SourceConsistencyReport{});
    volumeMounts_ = std::exchange(other.volumeMounts_, {});
    locks_ = std::exchange(other.locks_, {});
    return *this;
}

SourceConsistencyGuard::~SourceConsistencyGuard() { release(); }

void SourceConsistencyGuard::emit(const ConsistencyProblem& problem) const {
    if (environment_.problems) {
        environment_.problems(problem);
    } else {
        core::emitProblem(problem.code, problem.title, problem.detail, problem.steps);
    }
}

void SourceConsistencyGuard::engage(std::int32_t driveNumber, ConsistencyMode mode) {
    if (!locks_.empty()) throw ToolError("source guard is already active");
    report_ = SourceConsistencyReport{};
    volumeMounts_.clear();
    report_.driveNumber = driveNumber;
    report_.mode = mode;
    report_.modeWord = consistencyModeName(mode);

    discoverVolumes(driveNumber);

    if (isNonLockingConsistencyMode(mode)) {
        report_.fullyConsistent = false;
        report_.degraded = !report_.discoveryComplete;
        return;
    }
    const bool strict = mode == ConsistencyMode::Strict;
    if (strict && !report_.discoveryComplete) {
        report_.degraded = true;
        emit(consistencyProblem("source-volume-discovery-incomplete"));
        std::string message = "strict source consistency cannot prove volume discovery is complete";
        if (!report_.notes.empty()) message += ": " + report_.notes.front();
        throw ToolError(message);
    }

    for (std::size_t i = 0; i < report_.volumes.size(); ++i) takeOutOfUse(i, strict);

    report_.fullyConsistent =
        report_.discoveryComplete && report_.volumesDiscovered == static_cast<std::uint32_t>(report_.volumesDismounted);
    report_.degraded = !report_.fullyConsistent;
    if (strict && !report_.fullyConsistent) {
        release();
        throw ToolError("strict source consistency was not achieved");
    }
}

void SourceConsistencyGuard::discoverVolumes(std::int32_t driveNumber) {
    auto discovery = enumerateSourceVolumes(driveNumber, environment_.roots);
    report_.discoveryComplete = discovery.discoveryComplete;
    report_.notes = std::move(discovery.notes);
    report_.volumesDiscovered = static_cast<std::uint32_t>(discovery.volumes.size());
    for (auto& found : discovery.volumes) {
        SourceVolume volume;
        volume.volume = std::move(found.volume);
        volume.mountPaths = std::move(found.mountPaths);
        volume.spansMultipleDisks = found.spansMultipleDisks;
        volume.extents = std::move(found.extents);
        report_.volumes.push_back(std::move(volume));
        volumeMounts_.push_back(std::move(found.mounts));
    }
}

void SourceConsistencyGuard::takeOutOfUse(std::size_t index, bool strict) {
    auto& control = *environment_.volumes;
    SourceVolume& volume = report_.volumes[index];
    volume.attempted = true;
    const auto opened = control.open(volume.volume);
    if (opened.handle < 0) {
        volume.lastError = static_cast<std::uint32_t>(opened.error);
        volume.detail = "open for consistency guard failed: " + platform::systemErrorSentence(opened.error);
        report_.degraded = true;
        if (strict) failStrict(index, "source-volume-open-failed");
        return;
    }
    volume.opened = true;

    // Taking the volume out of use: every mount of it goes, the innermost (latest) first.
    // Unmounting refuses while files are open, as a volume lock would.
    volume.lockAttempted = true;
    std::vector<platform::MountEntry> unmounted;
    int unmountError = 0;
    std::string failedMount;
    const auto& mounts = volumeMounts_[index];
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        const int error = control.unmount(it->mountPoint);
        if (error == 0) {
            unmounted.insert(unmounted.begin(), *it);
        } else if (error != EINVAL) {  // EINVAL: it is no longer mounted there
            unmountError = error;
            failedMount = it->mountPoint;
            break;
        }
    }
    if (unmountError != 0) {
        restoreMounts(volume.volume, unmounted, mounts);
        volume.lastError = static_cast<std::uint32_t>(unmountError);
        volume.detail = "umount " + failedMount + " failed: " + platform::systemErrorSentence(unmountError);
        report_.degraded = true;
        control.close(opened.handle);
        volume.released = true;
        if (strict) failStrict(index, isBusyFailure(unmountError) ? "source-volume-busy" : "source-volume-lock-failed");
        return;
    }
    volume.locked = true;
    ++report_.volumesLocked;

    // Holding it: the exclusive open keeps anything from mounting or claiming it.
    volume.dismountAttempted = true;
    const auto held = control.openExclusive(volume.volume);
    control.close(opened.handle);
    if (held.handle < 0) {
        restoreMounts(volume.volume, unmounted, mounts);
        volume.lastError = static_cast<std::uint32_t>(held.error);
        volume.detail = "exclusive open failed: " + platform::systemErrorSentence(held.error);
        report_.degraded = true;
        volume.released = true;
        if (report_.volumesLocked > 0) --report_.volumesLocked;
        if (strict) failStrict(index, "source-volume-dismount-failed");
        return;
    }
    volume.dismounted = true;
    ++report_.volumesDismounted;
    locks_.push_back({held.handle, index, std::move(unmounted)});
}

void SourceConsistencyGuard::failStrict(std::size_t index, const char* code) {
    const SourceVolume& volume = report_.volumes[index];
    std::string message = "strict source consistency failed for " + volume.volume;
    if (!volume.detail.empty()) message += ": " + volume.detail;
    emit(consistencyProblem(code));
    release();
    throw ToolError(message);
}

void SourceConsistencyGuard::restoreMounts(const std::string& device,
                                           const std::vector<platform::MountEntry>& unmounted,
                                           const std::vector<platform::MountEntry>& allMounts) noexcept {
    try {
        auto& control = *environment_.volumes;
        const auto same = [](const platform::MountEntry& a, const platform::MountEntry& b) {
            return a.mountPoint == b.mountPoint && a.root == b.root && a.major == b.major && a.minor == b.minor;
        };
        // Mounts of a filesystem's root that a folder can be bound from: those that stayed
        // mounted, and those mounted again here.
        std::vector<const platform::MountEntry*> roots;
        for (const auto& entry : allMounts) {
            const bool away = std::any_of(unmounted.begin(), unmounted.end(),
                                          [&](const platform::MountEntry& u) { return same(u, entry); });
            if (entry.root == "/" && !away) roots.push_back(&entry);
        }
        for (const auto& entry : unmounted) {
            const bool direct = entry.root == "/" || mountsSubvolumeByOption(entry);
            platform::MountRequest request;
            if (direct) {
                request = platform::remountRequest(entry, entry.source.rfind('/', 0) == 0 ? entry.source : device);
            } else {
                const platform::MountEntry* from = nullptr;
                for (const auto* root : roots) {
                    if (root->major == entry.major && root->minor == entry.minor) from = root;
                }
                if (from == nullptr) {
                    core::logWarn("Could not mount " + device + " at " + entry.mountPoint +
                                  " again: no mount of the filesystem's root to bind " + entry.root + " from");
                    continue;
                }
                const std::string base = from->mountPoint == "/" ? std::string() : from->mountPoint;
                request = platform::bindRequest(entry, base + entry.root);
            }
            int error = control.mount(request);
            if (error == EINVAL && direct && !request.data.empty()) {
                // Some options the kernel shows are not accepted back; the mount matters more.
                const std::string data = std::exchange(request.data, std::string());
                error = control.mount(request);
                if (error == 0) {
                    core::logWarn("Mounted " + request.source + " at " + entry.mountPoint +
                                  " again without the filesystem options it showed: " + data);
                }
            }
            if (error != 0) {
                core::logWarn("Could not mount " + request.source + " at " + entry.mountPoint +
                              " again: " + platform::systemErrorSentence(error));
                continue;
            }
            if (entry.root == "/") roots.push_back(&entry);
        }
    } catch (...) {
        // Giving the volumes back must not throw; each failure above was logged.
    }
}

void SourceConsistencyGuard::release() noexcept {
    if (locks_.empty()) return;
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) {
        if (it->handle >= 0) environment_.volumes->close(it->handle);
        it->handle = -1;
        if (it->index < report_.volumes.size()) {
            restoreMounts(report_.volumes[it->index].volume, it->unmounted, volumeMounts_[it->index]);
            report_.volumes[it->index].released = true;
        }
    }
    locks_.clear();
}

void releaseSourceGuard(SourceConsistencyGuard& guard) { guard.release(); }

}  // namespace ovl::sources
