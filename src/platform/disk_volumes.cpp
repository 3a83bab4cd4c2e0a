/*
 * Builds the list of volumes on one disk from sysfs and matches the mount table against it.
 * listDiskVolumes gathers the partitions behind an entry for the whole disk, collects the devices
 * stacked on each volume, then gives a mount to the volumes whose own name or holders match its
 * device. The holders must therefore be known before the table is walked, and the mounts before
 * the list is ordered for unmounting. A mount that cannot be traced clears the complete flag and
 * leaves a note, and the listing goes on.
 */
#include "platform/disk_volumes.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "platform/sysfs.h"

namespace ovl::platform {
namespace {

// Bounds the recursion of collectHolders; the volume itself is depth 0, so holders are still read
// for a device at depth 16.
constexpr int maxStackDepth = 16;

// The whole text must be a decimal number: "12x", an empty attribute and a value past 64 bits give
// nullopt, not a partial number.
std::optional<std::uint64_t> numberAttribute(const std::filesystem::path& path) {
    const auto text = readSysfsAttribute(path);
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
    return value;
}

// sysfs counts partition start and size in 512-byte units whatever the sector size.
std::optional<std::uint64_t> bytesAttribute(const std::filesystem::path& path) {
    const auto units = numberAttribute(path);
    // Checked before multiplying, so that a huge count cannot wrap round to a small offset; 2048
    // units give 1048576 bytes.
    if (!units || *units > UINT64_MAX / 512) return std::nullopt;
    return *units * 512;
}

// Walks upwards depth first and appends to one shared list: sdb1 under dm-0 under dm-1 gives dm-0,
// dm-1. A holder already listed is skipped, which keeps names unique when two paths meet and also
// ends a cycle.
void collectHolders(const DriveRoots& roots, const std::string& name, int depth, std::vector<std::string>& holders) {
    if (depth > maxStackDepth) return;
    for (const auto& holder : listSysfsDirectory(roots.sys / "class" / "block" / name / "holders")) {
        if (std::find(holders.begin(), holders.end(), holder) != holders.end()) continue;
        holders.push_back(holder);
        collectHolders(roots, holder, depth + 1, holders);
    }
}

// Goes back down from the holders to their disks. A holder whose disks cannot be traced is passed
// over, so false means that no other disk was found, not that there is none.
bool spansOtherDisks(const DriveRoots& roots, const std::string& diskName, const std::vector<std::string>& holders) {
    for (const auto& holder : holders) {
        const auto disks = wholeDisksUnder(roots, roots.sys / "class" / "block" / holder);
        if (!disks) continue;
        for (const auto& disk : *disks) {
            if (disk != diskName) return true;
        }
    }
    return false;
}

bool isBelow(std::string_view path, std::string_view parent) {
    // The root already ends in the slash that the general test looks for after the parent, so it
    // needs a case of its own.
    if (parent == "/") return path.size() > 1 && path.front() == '/';
    // The slash test keeps "/mnta" from counting as below "/mnt"; a path is not below itself.
    return path.size() > parent.size() + 1 && path.substr(0, parent.size()) == parent && path[parent.size()] == '/';
}

bool mountedInside(const DiskVolume& inner, const DiskVolume& outer) {
    for (const auto& a : inner.mounts) {
        for (const auto& b : outer.mounts) {
            if (isBelow(a.mountPoint, b.mountPoint)) return true;
        }
    }
    return false;
}

// Moves every volume mounted inside an earlier one in front of it; bounded, so that a cycle of
// bind mounts cannot loop.
void orderForUnmounting(std::vector<DiskVolume>& volumes) {
    // A pass makes at most one move and the search then starts again, since the move shifts the
    // indexes.
    for (std::size_t pass = 0; pass < volumes.size(); ++pass) {
        bool moved = false;
        for (std::size_t j = 1; j < volumes.size() && !moved; ++j) {
            for (std::size_t i = 0; i < j; ++i) {
                // Two volumes that each have a mount inside the other stay as they are, for
                // neither order would suit both.
                if (mountedInside(volumes[j], volumes[i]) && !mountedInside(volumes[i], volumes[j])) {
                    auto volume = std::move(volumes[j]);
                    volumes.erase(volumes.begin() + static_cast<std::ptrdiff_t>(j));
                    volumes.insert(volumes.begin() + static_cast<std::ptrdiff_t>(i), std::move(volume));
                    moved = true;
                    break;
                }
            }
        }
        if (!moved) return;
    }
}

std::string majorMinor(const MountEntry& entry) {
    return std::to_string(entry.major) + ":" + std::to_string(entry.minor);
}

}  // namespace

DiskVolumeListing listDiskVolumes(const DriveRoots& roots, const std::string& diskName) {
    DiskVolumeListing listing;
    const auto block = roots.sys / "block" / diskName;
    // An empty name would make the path the block folder itself, which resolves, so it is turned
    // away first.
    const auto resolved = diskName.empty() ? std::nullopt : resolveSysfsPath(block);
    if (!resolved) {
        listing.complete = false;
        listing.notes.push_back(diskName + ": the disk is not listed in " + (roots.sys / "block").string());
        return listing;
    }

    struct Partition {
        std::uint64_t number;
        std::string name;
    };
    std::vector<Partition> partitions;
    for (const auto& name : listSysfsDirectory(*resolved)) {
        // The "partition" attribute tells partitions from the disk's other subfolders, such as
        // queue and holders.
        if (!sysfsEntryExists(*resolved / name / "partition")) continue;
        // The container of an MBR's logical partitions shows as a partition of one or two
        // sectors that holds only the link to them; no filesystem fits there.
        const auto size = bytesAttribute(*resolved / name / "size");
        if (size && *size <= 1024) continue;
        // A partition whose number cannot be read sorts last. Sorting by number puts sdb2 before
        // sdb10, which name order would not.
        partitions.push_back({numberAttribute(*resolved / name / "partition").value_or(UINT64_MAX), name});
    }
    std::sort(partitions.begin(), partitions.end(), [](const Partition& a, const Partition& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });

    DiskVolume whole;
    whole.name = diskName;
    whole.offset = 0;
    whole.length = bytesAttribute(*resolved / "size");
    std::vector<DiskVolume> volumes;
    // The whole disk must stay at the front until the mounts are matched: the check after the
    // table looks at the first volume.
    volumes.push_back(std::move(whole));
    for (const auto& partition : partitions) {
        DiskVolume volume;
        volume.name = partition.name;
        volume.offset = bytesAttribute(*resolved / partition.name / "start");
        volume.length = bytesAttribute(*resolved / partition.name / "size");
        volumes.push_back(std::move(volume));
    }
    for (auto& volume : volumes) {
        volume.deviceNode = roots.dev / volume.name;
        collectHolders(roots, volume.name, 0, volume.holders);
        volume.spansMultipleDisks = spansOtherDisks(roots, diskName, volume.holders);
    }

    const auto table = readMountInfo(roots.mountInfo);
    if (table.empty()) {
        listing.complete = false;
        listing.notes.push_back("the mount table " + roots.mountInfo.string() + " could not be read");
    }
    for (const auto& entry : table) {
        const auto directory = blockDirectoryOfMount(roots, entry);
        const auto device = directory ? resolveSysfsPath(*directory) : std::nullopt;
        if (!device) {
            // Anonymous devices without a device node (proc, tmpfs, overlay, network shares) are
            // not disk-backed; anything else that cannot be traced might lie on this disk.
            if (entry.major != 0 || entry.source.rfind("/dev/", 0) == 0) {
                listing.complete = false;
                listing.notes.push_back(entry.mountPoint + ": its device " + majorMinor(entry) + " (" + entry.source +
                                        ") could not be traced in sysfs");
            }
            continue;
        }
        const std::string name = device->filename().string();
        // The search does not stop at a match: a mount of md0, built from sdb1 and sdb2, belongs
        // to both volumes.
        for (auto& volume : volumes) {
            if (name == volume.name ||
                std::find(volume.holders.begin(), volume.holders.end(), name) != volume.holders.end()) {
                volume.mounts.push_back(entry);
            }
        }
    }

    // The disk itself is a volume when it has no partitions, or when it is used as a whole.
    if (!partitions.empty() && volumes.front().mounts.empty() && volumes.front().holders.empty()) {
        volumes.erase(volumes.begin());
    }
    orderForUnmounting(volumes);
    listing.volumes = std::move(volumes);
    return listing;
}

}  // namespace ovl::platform
