// The registry record of each filesystem reader, one per reader folder under src/fs/, in the
// order the registry probes them.
#pragma once

#include "image/filesystem_driver.h"

namespace ovl::fs::exfat {
image::FilesystemDriver exfatDriver();  // "exFAT"
}
namespace ovl::fs::ntfs {
image::FilesystemDriver ntfsDriver();  // "NTFS"
}
namespace ovl::fs::fat {
image::FilesystemDriver fatDriver();  // "FAT"
}
namespace ovl::fs::apfs {
image::FilesystemDriver apfsDriver();  // "APFS"
}
namespace ovl::fs::hfs {
image::FilesystemDriver hfsDriver();  // "HFS+", "HFSX", "HFS"; whole images are searched for partition maps
}
namespace ovl::fs::ext {
image::FilesystemDriver extDriver();  // "ext2/3/4"; whole images are searched for partition maps
}
namespace ovl::fs::btrfs {
image::FilesystemDriver btrfsDriver();  // "Btrfs"; whole images are searched for partition maps
}
namespace ovl::fs::xfs {
image::FilesystemDriver xfsDriver();  // "XFS"
}
namespace ovl::fs::udf {
image::FilesystemDriver udfDriver();  // "UDF"; whole images are searched for partition maps
}
namespace ovl::fs::iso9660 {
image::FilesystemDriver iso9660Driver();  // "ISO 9660"; whole images are searched for partition maps
}
