// The filesystem driver registry: the one ordered table of every filesystem the program can name,
// which names a volume by the first probe that answers and opens the reader of that name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/filesystem_driver.h"
#include "fs/filesystem_reader.h"
#include "image/image_source.h"
#include "volumes/image_volume.h"

namespace ovl::fs {

// The texts of volumes that no driver names.
inline constexpr const char* kUnsupportedFilesystem = "unsupported filesystem";
inline constexpr const char* kUnreadableFilesystem = "unreadable filesystem metadata";

// The drivers in probe order, built once: the encrypted-volume detector, exFAT, NTFS, FAT, APFS,
// HFS+/HFSX/HFS, ext2/3/4, Btrfs, XFS, UDF, ISO 9660.
const std::vector<FilesystemDriver>& filesystemDrivers();

// The first probe's answer for [offset, offset + length) of the image; kUnreadableFilesystem
// when none answered and one of them threw, kUnsupportedFilesystem when none answered. Throws
// only "volume outside image bounds" and a cancellation.
std::string identifyVolumeFilesystem(image::ImageSource& image, std::uint64_t offset, std::uint64_t length);

// The first driver that carries exactly this name (case-sensitive), or null.
const FilesystemDriver* findFilesystemDriver(const std::string& filesystem);

// A driver carries the name and can open a reader.
bool hasFilesystemReader(const std::string& filesystem);

// The reader of the volume's filesystem. A volume that no driver can open throws its
// filesystem text + "; use whole-image extract or mounting for this volume".
std::unique_ptr<FilesystemReader> openVolumeReader(image::ImageSource& image, const volumes::ImageVolume& volume);

}  // namespace ovl::fs

// The registry record of each filesystem reader, one per reader folder under src/fs/, in the
// order the registry probes them.
namespace ovl::fs::exfat {
fs::FilesystemDriver exfatDriver();  // "exFAT"
}
namespace ovl::fs::ntfs {
fs::FilesystemDriver ntfsDriver();  // "NTFS"
}
namespace ovl::fs::fat {
fs::FilesystemDriver fatDriver();  // "FAT"
}
namespace ovl::fs::apfs {
fs::FilesystemDriver apfsDriver();  // "APFS"
}
namespace ovl::fs::hfs {
fs::FilesystemDriver hfsDriver();  // "HFS+", "HFSX", "HFS"; whole images are searched for partition maps
}
namespace ovl::fs::ext {
fs::FilesystemDriver extDriver();  // "ext2/3/4"; whole images are searched for partition maps
}
namespace ovl::fs::btrfs {
fs::FilesystemDriver btrfsDriver();  // "Btrfs"; whole images are searched for partition maps
}
namespace ovl::fs::xfs {
fs::FilesystemDriver xfsDriver();  // "XFS"
}
namespace ovl::fs::udf {
fs::FilesystemDriver udfDriver();  // "UDF"; whole images are searched for partition maps
}
namespace ovl::fs::iso9660 {
fs::FilesystemDriver iso9660Driver();  // "ISO 9660"; whole images are searched for partition maps
}
