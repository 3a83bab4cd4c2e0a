/*
 * Carries out the volume operations directly through kernel calls, keeps no state between them and
 * reports failure as an errno value. Both opens share one helper and differ only in the extra
 * flag. A mount request's option words are first combined into flag bits; a plain mount passes
 * them in its single call, a bind in a second one.
 */
#include "platform/volume_control.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ovl::platform {
namespace {

// A word that is not in the table yields 0 and adds no bit: "ro" with "nodev" gives MS_RDONLY |
// MS_NODEV, and an unlisted word beside them changes nothing.
unsigned long flagValue(std::string_view word) {
    struct Flag {
        std::string_view word;
        unsigned long value;
    };
    static const Flag flags[] = {
        {"ro", MS_RDONLY},
        {"nosuid", MS_NOSUID},
        {"nodev", MS_NODEV},
        {"noexec", MS_NOEXEC},
        {"noatime", MS_NOATIME},
        {"nodiratime", MS_NODIRATIME},
        {"relatime", MS_RELATIME},
        {"strictatime", MS_STRICTATIME},
        {"sync", MS_SYNCHRONOUS},
        {"dirsync", MS_DIRSYNC},
        {"mand", MS_MANDLOCK},
        {"lazytime", MS_LAZYTIME},
        {"nosymfollow", MS_NOSYMFOLLOW},
    };
    for (const auto& flag : flags) {
        if (flag.word == word) return flag.value;
    }
    return 0;
}

VolumeHandle openDevice(const std::filesystem::path& device, int extraFlags) {
    for (;;) {
        // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor, which would
        // prolong an exclusive claim.
        const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
        if (fd >= 0) return {fd, 0};
        // A signal during the open only restarts it, so callers never see EINTR.
        if (errno != EINTR) return {-1, errno};
    }
}

class SystemVolumeControl final : public VolumeControl {
public:
    VolumeHandle open(const std::filesystem::path& device) override { return openDevice(device, 0); }
    VolumeHandle openExclusive(const std::filesystem::path& device) override { return openDevice(device, O_EXCL); }

    void close(int handle) override {
        if (handle >= 0) ::close(handle);
    }

    int unmount(const std::string& mountPoint) override {
        // With UMOUNT_NOFOLLOW a symbolic link at the mount point is not followed to some other
        // mount.
        return ::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
    }

    int mount(const MountRequest& request) override {
        unsigned long flags = 0;
        for (const auto& word : request.flags) flags |= flagValue(word);
        // A bind shows an existing tree, so the request's fsType and data are not used here.
        if (request.bind) {
            if (::mount(request.source.c_str(), request.target.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
            // A bind takes its flags only from a second, remounting call.
            if (flags != 0 &&
                ::mount(nullptr, request.target.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) {
                return errno;
            }
            return 0;
        }
        const void* data = request.data.empty() ? nullptr : request.data.c_str();
        return ::mount(request.source.c_str(), request.target.c_str(), request.fsType.c_str(), flags, data) == 0
                   ? 0
                   : errno;
    }
};

}  // namespace

std::shared_ptr<VolumeControl> systemVolumeControl() { return std::make_shared<SystemVolumeControl>(); }

}  // namespace ovl::platform
