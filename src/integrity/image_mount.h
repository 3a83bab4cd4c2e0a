// An archive's raw image attached read-only as a disk: rebuilt into a mount temporary (the raw
// image followed by a fixed-disk VHD footer), attached as a loop device that ends before the
// footer, and detached again by the file's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/loop_device.h"

namespace ovl::integrity {

// The last mount of this process, for the mount command's event.
struct MountResult {
    std::string device;                     // "/dev/loopN"; empty when not known
    std::vector<std::string> mount_points;  // the partition devices of that disk
};

const MountResult& lastMountResult();

// The default folder of mount temporaries: "ostr-drive-vale" in the system's temporary folder.
std::filesystem::path defaultMountFolder();

// "ovl-mount-" + the value in lower-case hexadecimal + ".vhd".
std::string mountTemporaryName(std::uint64_t value);

// Whether the file name marks a mount temporary: extension exactly ".vhd", at least 10 bytes,
// beginning with "ovl-mount-".
bool isMountTemporaryName(const std::filesystem::path& path);

// Rebuilds the image into a new mount temporary in `tempDir` (the private default folder when
// empty), appends the footer and attaches it; fills lastMountResult and returns the file's path.
// Salvage is allowed only with `salvage`. A `tempDir` inside the archive is refused ("mount
// folder lies inside the archive directory: <folder>") before anything is made. A failure
// before the attach removes the file (and its gaps file).
std::string mountArchive(const std::filesystem::path& archiveDir, const std::filesystem::path& tempDir, bool salvage,
                         platform::LoopDeviceBackend& loops);

// Detaches the loop device mount attached to the file (read-only, from offset 0, up to the
// footer) and removes the file, with the gaps file of a salvaging mount, when it is a mount
// temporary; any other file stays. Another program's attachment of the file is never ended, and
// one that a mount or another program uses is refused and stays attached.
void unmountArchive(const std::filesystem::path& vhdPath, platform::LoopDeviceBackend& loops);

}  // namespace ovl::integrity
