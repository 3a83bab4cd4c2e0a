/*
 * Lists drives by probing each candidate on its own thread, so that a device that hangs cannot
 * hold up the others. enumerateDrives starts one thread per slot and one more for the system
 * disks, waits for all of them against a common deadline, interrupts the late ones, and finally
 * marks which drives hold the running system. Results pass through DriveProbe objects owned
 * jointly by both sides, which lets a thread be abandoned while it still runs. The number lookups
 * use the same slot list as the enumeration, so a disk has the same number in both.
 */
#include "sources/drive_enumeration.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/tool_error.h"
#include "platform/errors.h"
#include "platform/thread_interrupt.h"

namespace ovl::sources {
namespace {

constexpr std::uint32_t maxFloppyDrives = 4;

// Shared by one probe thread and the enumerating thread; it outlives an abandoned thread.
struct DriveProbe {
    std::mutex mutex;
    std::condition_variable condition;
    // Guarded by the mutex and set together with the result; once it is true, the result fields
    // are complete.
    bool done = false;
    bool opened = false;
    std::optional<platform::SystemStorage> systemDisks;  // the system-disk probe's result
    DriveInfo info;
};

struct Slot {
    platform::DriveCandidate candidate;
    std::int32_t number = 0;
};

// Gives each family its own number range so that one integer identifies a drive: disk ordinal 1
// stays 1, optical ordinal 1 becomes 1000001 and floppy ordinal 1 becomes 2000001. An ordinal
// beyond its family's limit gets no number, and driveSlots then drops the candidate.
std::optional<std::int32_t> driveNumber(const platform::DriveCandidate& candidate) {
    switch (candidate.family) {
        case platform::DriveFamily::disk:
            if (candidate.ordinal < maxDrivesPerKind) return static_cast<std::int32_t>(candidate.ordinal);
            break;
        case platform::DriveFamily::optical:
            if (candidate.ordinal < maxDrivesPerKind)
                return opticalDriveBase + static_cast<std::int32_t>(candidate.ordinal);
            break;
        case platform::DriveFamily::floppy:
            if (candidate.ordinal < maxFloppyDrives)
                return floppyDriveBase + static_cast<std::int32_t>(candidate.ordinal);
            break;
    }
    return std::nullopt;
}

// Lists the candidates anew on each call. The number is worked out before the candidate is moved
// into its slot.
std::vector<Slot> driveSlots(const platform::DriveRoots& roots) {
    std::vector<Slot> slots;
    for (auto& candidate : platform::listDriveCandidates(roots)) {
        if (const auto number = driveNumber(candidate)) slots.push_back({std::move(candidate), *number});
    }
    return slots;
}

// Stores the result and sets done under one lock, so a waiter that sees done also sees the whole
// result.
void finish(DriveProbe& probe, bool opened, DriveInfo info) {
    std::lock_guard lock(probe.mutex);
    probe.info = std::move(info);
    probe.opened = opened;
    probe.done = true;
    probe.condition.notify_all();
}

// Fills a record from whatever facts the device gives. If the device is not present, just the
// number and path are set and the probe counts as not opened, which makes enumerateDrives leave
// out a drive that answered in time.
void probeDrive(DriveProbe& probe, const Slot& slot, const platform::DriveRoots& roots,
                platform::BlockDeviceBackend& devices) {
    DriveInfo info;
    info.number = slot.number;
    info.devicePath = roots.dev / slot.candidate.name;
    const auto facts = platform::probeDriveFacts(roots, slot.candidate.name, devices);
    if (facts.present) {
        // The separating space is added only when both parts exist; otherwise the one that is
        // there is used, or an empty text when neither is.
        if (!facts.vendor.empty() && !facts.product.empty()) {
            info.model = facts.vendor + " " + facts.product;
        } else {
            info.model = facts.product.empty() ? facts.vendor : facts.product;
        }
        info.serial = facts.serial;
        if (facts.busType) info.bus = busTypeName(*facts.busType);
        info.size = facts.size.value_or(0);
        info.sectorSize = facts.sectorSize.value_or(512);
        info.removable = facts.removable;
        if (facts.rotational) info.mediaKind = *facts.rotational ? MediaKind::rotational : MediaKind::solidState;
        // Must follow the rotational test: the family decides the media kind for optical and
        // floppy drives and replaces what that test set.
        if (slot.candidate.family == platform::DriveFamily::optical) {
            info.mediaKind = MediaKind::optical;
            info.removable = true;
            if (info.model.empty()) info.model = "Optical drive";
        } else if (slot.candidate.family == platform::DriveFamily::floppy) {
            info.mediaKind = MediaKind::floppy;
            info.removable = true;
            if (info.model.empty()) info.model = "Floppy drive";
        }
    }
    finish(probe, facts.present, std::move(info));
}

// Takes its arguments by value so that the thread owns all it uses. After a detach it may still be
// running when enumerateDrives has returned and its local variables are gone.
void runDriveProbe(std::shared_ptr<DriveProbe> probe, Slot slot, platform::DriveRoots roots,
                   std::shared_ptr<platform::BlockDeviceBackend> devices) {
    try {
        probeDrive(*probe, slot, roots, *devices);
    } catch (...) {
        // A probe that fails lists nothing; an exception must not leave its thread.
        finish(*probe, false, DriveInfo{});
    }
}

// Sets done even after a failure, so the waiter is not held until the deadline. The empty result
// then makes enumerateDrives treat each drive as a possible system disk.
void findSystemDisks(std::shared_ptr<DriveProbe> probe, platform::DriveRoots roots) {
    std::optional<platform::SystemStorage> disks;
    try {
        disks = platform::findSystemStorage(roots);
    } catch (...) {
        disks.reset();
    }
    std::lock_guard lock(probe->mutex);
    probe->systemDisks = std::move(disks);
    probe->done = true;
    probe->condition.notify_all();
}

// True when the probe finished by the deadline; its thread is then joined.
bool waitForProbe(DriveProbe& probe, std::thread& thread, std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(probe.mutex);
        // The deadline is a fixed moment, so waits made one after another do not add up; once it
        // has passed, the call merely checks done. The predicate is also tested before sleeping,
        // so a probe that finished earlier is not missed.
        if (!probe.condition.wait_until(lock, deadline, [&] { return probe.done; })) return false;
    }
    thread.join();
    return true;
}

bool probeDone(DriveProbe& probe) {
    std::lock_guard lock(probe.mutex);
    return probe.done;
}

// Every started thread is detached before an error leaves the enumeration; each holds its own
// share of its probe.
struct ThreadGuard {
    std::vector<std::thread>& threads;
    std::thread* extra;
    ~ThreadGuard() {
        for (auto& thread : threads) {
            if (thread.joinable()) thread.detach();
        }
        if (extra != nullptr && extra->joinable()) extra->detach();
    }
};

}  // namespace

std::string busTypeName(std::uint32_t busType) {
    // The position in the table is the bus type itself, so entries must not be reordered: 7 gives
    // "USB" and 17 gives "NVMe".
    static const char* const names[] = {
        "Unknown",       "SCSI",  "ATAPI", "ATA",  "1394", "SSA", "Fibre",   "USB",
        "RAID",          "iSCSI", "SAS",   "SATA", "SD",   "MMC", "Virtual", "FileBackedVirtual",
        "StorageSpaces", "NVMe"};
    return busType < std::size(names) ? names[busType] : "Unknown";
}

// Optical and floppy paths are computed from the number without checking that the device exists,
// for example 1000002 gives sr2 under roots.dev. A disk's name cannot be derived from its number,
// so disks are searched for in the current slots.
std::filesystem::path driveDevicePath(std::int32_t number, const platform::DriveRoots& roots) {
    if (number >= opticalDriveBase && number < opticalDriveBase + maxDrivesPerKind) {
        return roots.dev / ("sr" + std::to_string(number - opticalDriveBase));
    }
    if (number >= floppyDriveBase && number < floppyDriveBase + maxDrivesPerKind) {
        return roots.dev / ("fd" + std::to_string(number - floppyDriveBase));
    }
    for (const auto& slot : driveSlots(roots)) {
        if (slot.candidate.family == platform::DriveFamily::disk && slot.number == number) {
            return roots.dev / slot.candidate.name;
        }
    }
    return {};
}

std::optional<std::int32_t> driveNumberOfDisk(const std::string& name, const platform::DriveRoots& roots) {
    for (const auto& slot : driveSlots(roots)) {
        if (slot.candidate.name == name) return slot.number;
    }
    return std::nullopt;
}

std::vector<DriveInfo> enumerateDrives() { return enumerateDrives(DriveEnumerationSettings{}); }

std::vector<DriveInfo> enumerateDrives(const DriveEnumerationSettings& settings) {
    const auto& roots = settings.roots;
    // One backend is shared by all drive probes, so it must allow calls from several threads at
    // once.
    const auto devices = settings.devices ? settings.devices : platform::systemBlockDeviceBackend(roots.sys);
    const auto slots = driveSlots(roots);

    std::vector<std::shared_ptr<DriveProbe>> probes;
    std::vector<std::thread> threads;
    probes.reserve(slots.size());
    threads.reserve(slots.size());
    auto systemProbe = std::make_shared<DriveProbe>();
    std::thread systemThread;
    // Declared after the threads so that it is destroyed before them: a std::thread destroyed
    // while still joinable ends the whole program. On the normal way out each thread is already
    // joined or detached, and the guard finds nothing to do.
    ThreadGuard guard{threads, &systemThread};
    try {
        systemThread = std::thread(findSystemDisks, systemProbe, roots);
        for (const auto& slot : slots) {
            // One probe and one thread are added per slot, so the same index refers to the same
            // drive in slots, probes and threads; the loops below rely on that.
            probes.push_back(std::make_shared<DriveProbe>());
            threads.emplace_back(runDriveProbe, probes.back(), slot, roots, devices);
        }
    } catch (const std::system_error& e) {
        platform::throwSystemError(e.code().value(), "cannot start a drive probe thread");
    }
    // Taken once, after all threads have started, and from the steady clock, so a change of the
    // system time does not shift it.
    const auto deadline = std::chrono::steady_clock::now() + settings.deadline;

    std::optional<platform::SystemStorage> systemDisks;
    const bool systemLate = !waitForProbe(*systemProbe, systemThread, deadline);
    // The thread has been joined here, so its result can be read without the lock.
    if (!systemLate) systemDisks = std::move(systemProbe->systemDisks);

    std::vector<DriveInfo> drives;
    std::vector<std::size_t> late;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!waitForProbe(*probes[i], threads[i], deadline)) {
            late.push_back(i);
        } else if (probes[i]->opened) {
            drives.push_back(std::move(probes[i]->info));
        }
    }

    if (systemLate) platform::interruptThread(systemThread);
    if (!late.empty()) {
        // All late probes are interrupted before the single sleep, so they share one grace period
        // instead of each adding its own.
        for (const std::size_t i : late) platform::interruptThread(threads[i]);
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + settings.grace);
        for (const std::size_t i : late) {
            DriveInfo info;
            // A probe that finished during the grace keeps the facts it found, but its drive is
            // still marked unresponsive because it missed the deadline.
            if (probeDone(*probes[i])) {
                threads[i].join();
                info = std::move(probes[i]->info);
            } else {
                threads[i].detach();  // it keeps its share of the probe and may finish later
                info.number = slots[i].number;
                info.devicePath = roots.dev / slots[i].candidate.name;
            }
            // A probe that ended in the grace period after failing to open leaves a bare record.
            if (info.number != slots[i].number) {
                info = DriveInfo{};
                info.number = slots[i].number;
                info.devicePath = roots.dev / slots[i].candidate.name;
            }
            info.unresponsive = true;
            drives.push_back(std::move(info));
        }
        // Late drives were appended behind those that answered, so the order by number has to be
        // restored; without late drives the list keeps the order of the slots.
        std::sort(drives.begin(), drives.end(),
                  [](const DriveInfo& a, const DriveInfo& b) { return a.number < b.number; });
    }

    // A system probe that is still running is abandoned, and systemDisks stays empty, which the
    // last loop handles as unknown.
    if (systemLate) {
        if (probeDone(*systemProbe)) {
            systemThread.join();
            systemDisks = std::move(systemProbe->systemDisks);
        } else {
            systemThread.detach();
        }
    }

    const std::set<std::string> systemNames =
        systemDisks ? std::set<std::string>(systemDisks->disks.begin(), systemDisks->disks.end())
                    : std::set<std::string>();
    std::string elsewhere;
    // Other places are named only when no system disk was found; two places "a" and "b" become "a,
    // b".
    if (systemDisks && systemDisks->disks.empty()) {
        for (const auto& place : systemDisks->elsewhere) elsewhere += (elsewhere.empty() ? "" : ", ") + place;
    }
    for (auto& drive : drives) {
        if (drive.unresponsive && drive.model.empty()) drive.model = "(device not responding)";
        if (systemDisks) {
            // The system disks are known by bare device name, so /dev/sda is compared as "sda".
            drive.isSystem = systemNames.count(drive.devicePath.filename().string()) > 0;
            drive.systemElsewhere = elsewhere;
        } else {
            // When the system disks could not be determined, each drive is marked as one, and
            // systemUnknown tells this assumption apart from a real match.
            drive.isSystem = true;
            drive.systemUnknown = true;
        }
    }
    return drives;
}

}  // namespace ovl::sources
