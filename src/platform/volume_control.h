// The calls that take a source volume away from the system for a capture and give it back:
// unmounting and mounting, and the exclusive open of the volume's device that keeps anything
// from mounting or claiming it while it is held. Tests replace the system's with a fake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/mount_request.h"

namespace ovl::platform {

struct VolumeHandle {
    int handle = -1;  // >= 0 on success
    int error = 0;    // errno value on failure
};

class VolumeControl {
public:
    virtual ~VolumeControl() = default;

    // Opens the volume's device node for reading; never waits for a medium.
    virtual VolumeHandle open(const std::filesystem::path& device) = 0;
    // Opens it exclusively: refused with EBUSY while it is mounted or claimed by another
    // exclusive holder (device-mapper, md, a mount); while it is held nothing can mount it.
    virtual VolumeHandle openExclusive(const std::filesystem::path& device) = 0;
    virtual void close(int handle) = 0;

    // 0, or the errno value: EBUSY while files are open below the mount point, EINVAL when it is
    // no longer a mount point, EPERM without the right to unmount.
    virtual int unmount(const std::string& mountPoint) = 0;
    // 0, or the errno value of the first call that failed.
    virtual int mount(const MountRequest& request) = 0;
};

std::shared_ptr<VolumeControl> systemVolumeControl();

}  // namespace ovl::platform
