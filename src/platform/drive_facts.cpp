/*
 * Lists the machine's drives, describes one of them, and finds the disks the running system lies
 * on, from sysfs, udev's database and the mount table. listDriveCandidates turns kernel names into
 * sort keys and numbers the disks by their place in that order; probeDriveFacts lets the device's
 * own answers override those of sysfs. findSystemStorage starts one SystemTrace at the mounts of
 * /, /boot and /usr and follows overlays, loop files, ZFS pools and stacked devices down to whole
 * disks. The three starts share the trace's sets, and one untraceable block device voids the
 * answer.
 */
#include "platform/drive_facts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string_view>
#include <tuple>

#include "platform/filesystem_kinds.h"
#include "platform/mount_info.h"
#include "platform/sysfs.h"

namespace ovl::platform {
namespace {

// Empty text is not a number, so a bare prefix such as "loop" or "host" with nothing after it does
// not match.
bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fails on overflow as well as on other characters, and leaves the value untouched when it fails.
bool parseU64(std::string_view text, std::uint64_t& value) {
    if (!allDigits(text)) return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// "a".."z", "aa".. as the kernel counts them: a bijective base-26 number.
bool parseLetters(std::string_view text, std::uint64_t& value) {
    // Six letters stay far below the 64-bit limit, so the sum below cannot overflow.
    if (text.empty() || text.size() > 6) return false;
    value = 0;
    for (char c : text) {
        if (c < 'a' || c > 'z') return false;
        // Letters count from 1, not 0, so that "z" (26) is followed by "aa" (1 * 26 + 1 = 27).
        // With "a" as 0, "a" and "aa" would be equal.
        value = value * 26 + static_cast<std::uint64_t>(c - 'a' + 1);
    }
    return true;
}

// The cut is clipped to the text's length, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Sort key of a whole disk; empty when the name is not one.
struct DiskKey {
    // Compared first, so that families stay together whatever their numbers.
    int familyRank = 0;
    // The disk's number or its letters as a number; for nvme, the number before the "n".
    std::uint64_t first = 0;
    // Used by nvme alone, for the number after the "n"; 0 elsewhere.
    std::uint64_t second = 0;
    bool operator<(const DiskKey& o) const {
        return std::tie(familyRank, first, second) < std::tie(o.familyRank, o.first, o.second);
    }
};

// The rest of the name after the family must parse completely, which is what keeps partitions out:
// "sda1" fails on the digit and "mmcblk0p1" on the "p".
std::optional<DiskKey> diskKey(std::string_view name) {
    // Families in name order; loop devices after every real disk so that attaching an image
    // never renumbers the drives.
    static const std::string_view letterFamilies[] = {"hd", "sd", "vd", "xvd"};
    std::uint64_t a = 0, b = 0;
    if (startsWith(name, "mmcblk") && parseU64(name.substr(6), a)) return DiskKey{1, a, 0};
    if (startsWith(name, "nvme")) {
        const auto rest = name.substr(4);
        const auto n = rest.find('n');
        // "nvme0n1" gives 0 and 1. "nvme0n1p2" leaves "1p2" after the first "n", which is not a
        // number, so the partition gets no key.
        if (n != std::string_view::npos && parseU64(rest.substr(0, n), a) && parseU64(rest.substr(n + 1), b)) {
            return DiskKey{2, a, b};
        }
        return std::nullopt;
    }
    for (std::size_t i = 0; i < std::size(letterFamilies); ++i) {
        const auto family = letterFamilies[i];
        if (startsWith(name, family) && parseLetters(name.substr(family.size()), a)) {
            // hd 0, sd 3, vd 4, xvd 5 (mmcblk 1 and nvme 2 sit between hd and sd by name)
            static const int ranks[] = {0, 3, 4, 5};
            // The index ties the two arrays together: a family added to one needs its rank at the
            // same place in the other.
            return DiskKey{ranks[i], a, 0};
        }
    }
    if (startsWith(name, "loop") && parseU64(name.substr(4), a)) return DiskKey{6, a, 0};
    return std::nullopt;
}

// Turns an empty attribute into a missing one, so that callers' defaults and the chain of serial
// sources move on past it.
std::optional<std::string> attribute(const std::filesystem::path& path) {
    auto text = readSysfsAttribute(path);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// Gives the first path component made of the prefix and digits, such as "host3", or an empty
// string when there is none.
std::string componentAfter(const std::filesystem::path& path, std::string_view prefix) {
    for (const auto& part : path) {
        const auto text = part.string();
        if (startsWith(text, prefix) && allDigits(std::string_view(text).substr(prefix.size()))) return text;
    }
    return {};
}

bool pathHasComponentStarting(const std::filesystem::path& path, std::string_view prefix) {
    for (const auto& part : path) {
        if (startsWith(part.string(), prefix)) return true;
    }
    return false;
}

// The bus of a SCSI-attached disk or optical drive, told apart the way lsblk does.
std::uint32_t scsiBusType(const DriveRoots& roots, const std::filesystem::path& devicePath) {
    // Must come before the host checks: a USB disk is driven through a SCSI host too and would
    // otherwise be taken for one of the other buses.
    if (pathHasComponentStarting(devicePath, "usb")) return busUsb;
    const std::string host = componentAfter(devicePath, "host");
    if (host.empty()) return busScsi;
    const auto classes = roots.sys / "class";
    if (sysfsEntryExists(classes / "fc_host" / host)) return busFibre;
    if (sysfsEntryExists(classes / "sas_host" / host)) return busSas;
    // iSCSI is known by its host class or, failing that, by a numbered session component in the
    // device's path.
    if (sysfsEntryExists(classes / "iscsi_host" / host) || !componentAfter(devicePath, "session").empty()) {
        return busIscsi;
    }
    const auto procName = attribute(classes / "scsi_host" / host / "proc_name");
    // A host that gives no driver name counts as SATA. The "sata" test has to precede the search
    // for "ata" below, which would match those names as well.
    if (!procName || startsWith(*procName, "ahci") || startsWith(*procName, "sata")) return busSata;
    if (procName->find("ata") != std::string::npos) return busAta;
    return busScsi;
}

// Reads the record udev keeps for a block device, "b8:0" for device 8:0, and looks for a line
// "E:KEY=value". A key with an empty value is passed over as if it were not there.
std::optional<std::string> udevProperty(const DriveRoots& roots, const std::string& majorMinor, std::string_view key) {
    const auto text = readSysfsBytes(roots.udevData / ("b" + majorMinor), 1u << 20);
    if (!text) return std::nullopt;
    const std::string prefix = "E:" + std::string(key) + "=";
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const auto line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (startsWith(line, prefix) && line.size() > prefix.size()) return std::string(line.substr(prefix.size()));
    }
    return std::nullopt;
}

// The unit serial number page of a SCSI device: 4 header bytes, then the serial.
std::optional<std::string> vpdSerial(const std::filesystem::path& page) {
    const auto bytes = readSysfsBytes(page, 1024);
    // The second byte is the page code. The casts to unsigned char matter here and in the length:
    // where char is signed, a byte of 0x80 or more would read as negative.
    if (!bytes || bytes->size() < 4 || static_cast<unsigned char>((*bytes)[1]) != 0x80) return std::nullopt;
    // The length is big-endian: bytes 0x00 0x14 make 20. It is then capped at what was actually
    // read, so a page that claims more is not overrun.
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>((*bytes)[2])) << 8 |
                               static_cast<unsigned char>((*bytes)[3]);
    std::string serial = bytes->substr(4, std::min(length, bytes->size() - 4));
    while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\0')) serial.pop_back();
    // A serial of nothing but blanks has become empty by now and is reported as missing.
    const auto first = serial.find_first_not_of(' ');
    return first == std::string::npos ? std::nullopt : std::optional<std::string>(serial.substr(first));
}

void describeDevice(const DriveRoots& roots, const std::string& name, const std::filesystem::path& block,
                    DriveFacts& facts) {
    const auto device = block / "device";
    // The entry in the block folder is a link; the bus is read from the components of the path it
    // leads to. When it cannot be resolved, the unresolved path is used.
    const auto resolved = resolveSysfsPath(block).value_or(block);
    const auto subsystem = resolveSysfsPath(device / "subsystem");
    const std::string subsystemName = subsystem ? subsystem->filename().string() : std::string();

    if (startsWith(name, "nvme")) {
        facts.busType = busNvme;
        facts.product = attribute(device / "model").value_or("");
        facts.serial = attribute(device / "serial").value_or("");
    } else if (startsWith(name, "mmcblk")) {
        // Anything but the exact type "MMC", a missing type included, is taken as an SD card.
        facts.busType = attribute(device / "type").value_or("") == "MMC" ? busMmc : busSd;
        facts.product = attribute(device / "name").value_or("");
        facts.serial = attribute(device / "serial").value_or("");
    } else if (startsWith(name, "loop")) {
        facts.busType = busFileBackedVirtual;
    } else if (startsWith(name, "vd") || startsWith(name, "xvd")) {
        facts.busType = busVirtual;
    } else if (startsWith(name, "hd")) {
        facts.busType = busAta;
        facts.product = attribute(device / "model").value_or("");
    } else if (startsWith(name, "fd")) {
        // A floppy controller gives no descriptor: the bus stays unknown.
    } else if (subsystemName == "scsi" || startsWith(name, "sd") || startsWith(name, "sr")) {
        facts.busType = scsiBusType(roots, resolved);
        facts.vendor = attribute(device / "vendor").value_or("");
        facts.product = attribute(device / "model").value_or("");
    }

    // Runs for whatever family left the serial empty. The sources are tried in turn and the first
    // that answers wins, with the raw SCSI page last.
    if (facts.serial.empty()) {
        // The "major:minor" text names the udev record; without it the two udev lookups are
        // skipped and the sysfs sources still get their turn.
        const auto majorMinor = attribute(block / "dev");
        std::optional<std::string> serial;
        if (majorMinor) serial = udevProperty(roots, *majorMinor, "ID_SCSI_SERIAL");
        if (!serial && majorMinor) serial = udevProperty(roots, *majorMinor, "ID_SERIAL_SHORT");
        if (!serial) serial = attribute(device / "serial");
        if (!serial) serial = attribute(block / "serial");
        if (!serial) serial = vpdSerial(device / "vpd_pg80");
        facts.serial = serial.value_or("");
    }

    std::uint64_t value = 0;
    const auto sectors = attribute(block / "size");
    // Sysfs counts in 512-byte units here, whatever the sector size read below; a count that would
    // overflow leaves the size unset.
    if (sectors && parseU64(*sectors, value) && value <= UINT64_MAX / 512) facts.size = value * 512;
    const auto logical = attribute(block / "queue" / "logical_block_size");
    // Zero is refused along with values too large for the field, so a sector size set from here
    // can be divided by.
    if (logical && parseU64(*logical, value) && value > 0 && value <= UINT32_MAX) {
        facts.sectorSize = static_cast<std::uint32_t>(value);
    }
    facts.removable = attribute(block / "removable").value_or("0") == "1";
    const auto rotational = attribute(block / "queue" / "rotational");
    // A missing attribute equals neither text, so the field is then left as it was.
    if (rotational == "1") facts.rotational = true;
    if (rotational == "0") facts.rotational = false;
}

// The whole disks beneath a block device: itself, the disk of a partition, or the members of
// a device-mapper or md device.
bool collectDisks(const DriveRoots& roots, const std::filesystem::path& blockDirectory, int depth,
                  std::set<std::string>& disks) {
    // Bounds the recursion and counts as a failure. On false the set may hold some of the disks
    // already, and both callers discard it.
    if (depth > 16) return false;
    const auto resolved = resolveSysfsPath(blockDirectory);
    if (!resolved) return false;
    if (sysfsEntryExists(*resolved / "partition")) {
        // A partition's folder lies inside its disk's: .../sdb/sdb1 gives "sdb".
        disks.insert(resolved->parent_path().filename().string());
        return true;
    }
    const auto slaves = listSysfsDirectory(*resolved / "slaves");
    // With nothing beneath it the device is its own whole disk, which holds for a plain disk and a
    // loop device alike.
    if (slaves.empty()) {
        disks.insert(resolved->filename().string());
        return true;
    }
    for (const auto& slave : slaves) {
        // One member that cannot be traced fails the whole device, since a partial list would pass
        // for a complete one.
        if (!collectDisks(roots, roots.sys / "class" / "block" / slave, depth + 1, disks)) return false;
    }
    return true;
}

// The block directory behind a mount: by its device number, or for filesystems that report an
// anonymous device (btrfs), by the device node it was mounted from.
std::optional<std::filesystem::path> mountBlockDirectory(const DriveRoots& roots, const MountEntry& entry) {
    if (entry.major != 0) {
        const auto path =
            roots.sys / "dev" / "block" / (std::to_string(entry.major) + ":" + std::to_string(entry.minor));
        if (sysfsEntryExists(path)) return path;
    }
    // Also reached when the device number is a real one that sysfs does not list.
    if (!startsWith(entry.source, "/dev/")) return std::nullopt;
    // The "/dev/" is cut off so that the node is looked up under roots.dev. Resolving follows
    // links, so a /dev/mapper name ends at its kernel name, such as dm-0.
    const auto node = resolveSysfsPath(roots.dev / entry.source.substr(5));
    if (!node) return std::nullopt;
    const auto path = roots.sys / "class" / "block" / node->filename();
    if (!sysfsEntryExists(path)) return std::nullopt;
    return path;
}

// The layer folders of an overlay as its options name them: "lowerdir=/a:/b" (a colon inside a
// name escaped with a backslash; "::" before data-only layers), "lowerdir+=", "datadir+=" and
// "upperdir=". The work folder holds nothing of the system.
std::vector<std::string> overlayLayers(std::string_view options) {
    std::vector<std::string> layers;
    while (!options.empty()) {
        const auto comma = options.find(',');
        const auto option = options.substr(0, comma);
        options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
        const auto equals = option.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = option.substr(0, equals);
        const auto value = option.substr(equals + 1);
        // These keys carry one folder per option, so the value is taken as it stands, without
        // splitting at colons or undoing escapes.
        if (key == "upperdir" || key == "lowerdir+" || key == "datadir+") {
            if (!value.empty()) layers.emplace_back(value);
            continue;
        }
        if (key != "lowerdir") continue;
        std::string layer;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The escaped character is copied without being looked at: "/a\:b:/c" gives "/a:b" and
            // "/c". A backslash at the very end is kept as an ordinary character.
            if (value[i] == '\\' && i + 1 < value.size()) {
                layer.push_back(value[++i]);
            } else if (value[i] == ':') {
                // Empty pieces are dropped, which is how "::" ends up as a plain separator.
                if (!layer.empty()) layers.push_back(std::move(layer));
                layer.clear();
            } else {
                layer.push_back(value[i]);
            }
        }
        // The last folder has no colon after it to push it.
        if (!layer.empty()) layers.push_back(std::move(layer));
    }
    return layers;
}

bool isMemoryFilesystem(std::string_view fsType) {
    return fsType == "tmpfs" || fsType == "ramfs" || fsType == "rootfs";
}

// Follows mounts down to the drives beneath them. Each mount is visited once, so that a loop
// device whose file lies on the system it holds ends the walk.
struct SystemTrace {
    static constexpr int depthLimit = 16;

    SystemTrace(const DriveRoots& roots_, const std::vector<MountEntry>& table_) : roots(roots_), table(table_) {}

    const DriveRoots& roots;
    // Entries are told apart by their address in this table, so it must outlive the trace and stay
    // unchanged while the trace runs.
    const std::vector<MountEntry>& table;
    std::set<const MountEntry*> visited;
    std::vector<const MountEntry*> active;  // the mounts being followed, outermost first
    std::set<std::string> disks;
    // Places the walk ended at without reaching a drive: a filesystem type with its source, or a
    // folder.
    std::set<std::string> elsewhere;
    // Set when a block device could not be traced; findSystemStorage then gives no answer at all.
    bool broken = false;

    void mount(const MountEntry& entry, int depth) {
        // A mount seen before, or one too deep, is dropped quietly and does not mark the trace as
        // broken.
        if (depth > depthLimit || !visited.insert(&entry).second) return;
        // The entry has to be on the stack while it is followed: path() looks there to notice a
        // file that lies on the very system it holds.
        active.push_back(&entry);
        follow(entry, depth);
        active.pop_back();
    }

    void follow(const MountEntry& entry, int depth) {
        // Overlay and ZFS are handled before the device lookup: their mounts carry anonymous
        // device numbers, so the drives beneath them have to be found through layers or pool
        // members.
        if (entry.fsType == "overlay") {
            const auto layers = overlayLayers(entry.superOptions);
            if (layers.empty()) elsewhere.insert(entry.fsType + " " + entry.source);
            for (const auto& layer : layers) path(layer, depth + 1);
        } else if (entry.fsType == "zfs") {
            zfsPool(entry, depth);
        } else if (const auto directory = mountBlockDirectory(roots, entry)) {
            blockDevice(*directory, depth);
        } else if (isMemoryFilesystem(entry.fsType) || isRemoteFilesystem(entry.fsType) ||
                   (entry.major == 0 && !startsWith(entry.source, "/dev/"))) {
            elsewhere.insert(entry.fsType + " " + entry.source);
        } else {
            broken = true;  // a block device that sysfs does not show
        }
    }

    // A folder named by an overlay or a loop device: the mount that holds it. A folder held by
    // no mount of this table, or by a mount being followed (it was named in another mount
    // namespace, or it lies on the system it holds), leads to no further drive.
    void path(const std::string& folder, int depth) {
        // A relative folder cannot be placed in the mount table and is treated like one that no
        // mount holds.
        const MountEntry* holder = startsWith(folder, "/") ? mountContaining(table, folder) : nullptr;
        if (holder == nullptr || std::find(active.begin(), active.end(), holder) != active.end()) {
            elsewhere.insert(folder);
            return;
        }
        mount(*holder, depth);
    }

    void blockDevice(const std::filesystem::path& directory, int depth) {
        // Collected apart from the trace's own set, so that a failed walk adds no partial result
        // to it.
        std::set<std::string> found;
        if (!collectDisks(roots, directory, 0, found)) {
            broken = true;
            return;
        }
        for (const auto& disk : found) {
            // A loop device is recorded itself, and the disk that holds its file is added to it:
            // an image on sda1 gives both loop0 and sda.
            disks.insert(disk);
            // A live system's image sits in a file on the medium it booted from.
            if (!startsWith(disk, "loop")) continue;
            if (const auto backing = attribute(roots.sys / "block" / disk / "loop" / "backing_file")) {
                path(*backing, depth + 1);
            }
        }
    }

    // A ZFS dataset names its pool before the first slash; the pool's members carry its name as
    // their label in udev's database.
    void zfsPool(const MountEntry& entry, int depth) {
        // "rpool/ROOT/os" gives "rpool"; a source without a slash is the pool's name as a whole.
        const std::string pool = entry.source.substr(0, entry.source.find('/'));
        bool found = false;
        const auto classBlock = roots.sys / "class" / "block";
        // Looks through the whole class without stopping at a match, because a pool may have
        // several members on different disks.
        for (const auto& name : listSysfsDirectory(classBlock)) {
            const auto majorMinor = attribute(classBlock / name / "dev");
            if (!majorMinor || udevProperty(roots, *majorMinor, "ID_FS_TYPE") != "zfs_member" ||
                udevProperty(roots, *majorMinor, "ID_FS_LABEL") != pool) {
                continue;
            }
            found = true;
            blockDevice(classBlock / name, depth);
        }
        if (!found) elsewhere.insert(entry.fsType + " " + entry.source);
    }
};

}  // namespace

// Disks are renumbered from 0 in key order, while optical and floppy drives keep the number in
// their kernel name and follow the disks.
std::vector<DriveCandidate> listDriveCandidates(const DriveRoots& roots) {
    const auto blockRoot = roots.sys / "block";
    std::vector<std::pair<DiskKey, std::string>> disks;
    std::vector<DriveCandidate> others;
    for (const auto& name : listSysfsDirectory(blockRoot)) {
        const auto block = blockRoot / name;
        if (attribute(block / "hidden").value_or("0") == "1") continue;
        std::uint64_t n = 0;
        if (startsWith(name, "sr") && parseU64(std::string_view(name).substr(2), n) && n <= UINT32_MAX) {
            others.push_back({name, DriveFamily::optical, static_cast<std::uint32_t>(n)});
            continue;
        }
        if (startsWith(name, "fd") && parseU64(std::string_view(name).substr(2), n) && n <= UINT32_MAX) {
            others.push_back({name, DriveFamily::floppy, static_cast<std::uint32_t>(n)});
            continue;
        }
        const auto key = diskKey(name);
        // Devices with no key, such as dm-0 or md0, are not drives of their own and are left out.
        if (!key) continue;
        // A loop device with no file attached has nothing to offer and would take up a number.
        if (startsWith(name, "loop") && !attribute(block / "loop" / "backing_file")) continue;
        disks.emplace_back(*key, name);
    }
    std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(others.begin(), others.end(), [](const DriveCandidate& a, const DriveCandidate& b) {
        return std::tie(a.family, a.ordinal) < std::tie(b.family, b.ordinal);
    });
    std::vector<DriveCandidate> candidates;
    for (std::size_t i = 0; i < disks.size(); ++i) {
        // The ordinal is the place in the sorted list, not the kernel's number: sda, sdb and
        // nvme0n1 become nvme0n1 = 0, sda = 1, sdb = 2, as nvme ranks before sd.
        candidates.push_back({disks[i].second, DriveFamily::disk, static_cast<std::uint32_t>(i)});
    }
    candidates.insert(candidates.end(), others.begin(), others.end());
    return candidates;
}

DriveFacts probeDriveFacts(const DriveRoots& roots, const std::string& name, BlockDeviceBackend& devices) {
    DriveFacts facts;
    const auto block = roots.sys / "block" / name;
    const auto node = roots.dev / name;
    if (!sysfsEntryExists(block) || !sysfsEntryExists(node)) return facts;

    const auto opened = devices.open(node, DeviceOpenMode::query);
    // These errors mean that no device stands behind the node. After others, such as a refused
    // permission, the drive still counts as present and is described from sysfs.
    if (opened.handle < 0 && (opened.error == ENOENT || opened.error == ENXIO || opened.error == ENODEV)) {
        return facts;
    }
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> sectorSize;
    if (opened.handle >= 0) {
        size = devices.sizeInBytes(opened.handle);
        sectorSize = devices.logicalSectorSize(opened.handle);
        devices.close(opened.handle);
    }
    facts.present = true;
    // Must run before the two assignments below, which replace the sizes it read from sysfs.
    describeDevice(roots, name, block, facts);
    // The ioctls are the device's own answer; sysfs stands in when the node could not be opened.
    if (size) facts.size = size;
    if (sectorSize) facts.sectorSize = sectorSize;
    return facts;
}

std::optional<SystemStorage> findSystemStorage(const DriveRoots& roots) {
    const auto mounts = readMountInfo(roots.mountInfo);
    SystemTrace trace(roots, mounts);
    bool sawRoot = false;
    for (const char* mountPoint : {"/", "/boot", "/usr"}) {
        const MountEntry* top = nullptr;
        for (const auto& entry : mounts) {
            // No break here: the last entry for a mount point wins, since a later mount covers the
            // earlier ones.
            if (entry.mountPoint == mountPoint) top = &entry;
        }
        // /boot and /usr are often plain folders of the root filesystem, which the trace from "/"
        // already covers.
        if (top == nullptr) continue;
        if (std::string_view(mountPoint) == "/") sawRoot = true;
        trace.mount(*top, 0);
    }
    // Without a root mount, or with a device left untraced, a list would look complete when it is
    // not, so none is returned.
    if (!sawRoot || trace.broken) return std::nullopt;
    return SystemStorage{std::vector<std::string>(trace.disks.begin(), trace.disks.end()),
                         std::vector<std::string>(trace.elsewhere.begin(), trace.elsewhere.end())};
}

std::optional<std::filesystem::path> blockDirectoryOfMount(const DriveRoots& roots, const MountEntry& entry) {
    return mountBlockDirectory(roots, entry);
}

std::optional<std::vector<std::string>> wholeDisksUnder(const DriveRoots& roots,
                                                        const std::filesystem::path& blockDirectory) {
    std::set<std::string> disks;
    // Keeps a failed walk (nullopt) apart from a list; the names come out sorted and without
    // duplicates, thanks to the set.
    if (!collectDisks(roots, blockDirectory, 0, disks)) return std::nullopt;
    return std::vector<std::string>(disks.begin(), disks.end());
}

}  // namespace ovl::platform
