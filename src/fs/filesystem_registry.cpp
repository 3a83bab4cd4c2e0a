/*
 * Keeps one ordered driver table and uses it both to name a volume's filesystem and to open a
 * reader for it. Identification runs the probes in table order and returns the first name given; a
 * volume carrying that name later selects the driver by exact text. A probe's answers therefore
 * have to appear among its driver's names.
 */
#include "fs/filesystem_registry.h"

#include "base/tool_error.h"
#include "fs/encrypted_volume_probe.h"

namespace ovl::fs {

// The table is built on the first call and not changed afterwards, so the pointers
// findFilesystemDriver returns into it stay valid. Its first record has no open function:
// encrypted volumes get a name but no reader.
const std::vector<FilesystemDriver>& filesystemDrivers() {
    // Encrypted volumes come first so that a BitLocker volume is named before the NTFS probe,
    // which would otherwise take it for plain NTFS.
    static const std::vector<FilesystemDriver> drivers = {
        {{kBitLockerVolume, kLuksVolume}, kEncryptedOutsideVolume, probeEncryptedVolume, nullptr, false},
        fs::exfat::exfatDriver(),
        fs::ntfs::ntfsDriver(),
        fs::fat::fatDriver(),
        fs::apfs::apfsDriver(),
        fs::hfs::hfsDriver(),
        fs::ext::extDriver(),
        fs::btrfs::btrfsDriver(),
        fs::xfs::xfsDriver(),
        fs::udf::udfDriver(),
        fs::iso9660::iso9660Driver(),
    };
    return drivers;
}

std::string identifyVolumeFilesystem(image::ImageSource& image, std::uint64_t offset, std::uint64_t length) {
    // Subtracting after the first test keeps offset + length from wrapping round: in an image of
    // 100 bytes, offset 90 allows a length of at most 10.
    if (offset > image.size() || length > image.size() - offset) throw ToolError("volume outside image bounds");
    bool probeThrew = false;
    for (const FilesystemDriver& driver : filesystemDrivers()) {
        // Only ToolError is absorbed; an exception of another type ends the probing and reaches
        // the caller.
        try {
            std::string answer = driver.probe(VolumeSource(image, offset, length, driver.outsideVolume));
            if (!answer.empty()) return answer;
        } catch (const ToolError&) {
            // Damaged or unreadable metadata of one filesystem must not hide another's answer.
            probeThrew = true;
        }
    }
    return probeThrew ? kUnreadableFilesystem : kUnsupportedFilesystem;
}

const FilesystemDriver* findFilesystemDriver(const std::string& filesystem) {
    for (const FilesystemDriver& driver : filesystemDrivers()) {
        for (const std::string& name : driver.names) {
            if (name == filesystem) return &driver;
        }
    }
    return nullptr;
}

bool hasFilesystemReader(const std::string& filesystem) {
    const FilesystemDriver* driver = findFilesystemDriver(filesystem);
    return driver != nullptr && static_cast<bool>(driver->open);
}

std::unique_ptr<FilesystemReader> openVolumeReader(image::ImageSource& image, const volumes::ImageVolume& volume) {
    const FilesystemDriver* driver = findFilesystemDriver(volume.filesystem);
    if (driver == nullptr || !driver->open) {
        throw ToolError(volume.filesystem + "; use whole-image extract or mounting for this volume");
    }
    std::unique_ptr<FilesystemReader> reader = driver->open(image, volume);
    // Callers can rely on a non-null reader.
    if (!reader) throw ToolError("filesystem driver returned no reader");
    return reader;
}

}  // namespace ovl::fs
