// Turning what the user chose into the source a capture reads: an image file is described as a
// DriveInfo like a drive, and any DriveInfo opens as a BlockSource.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/durable_file.h"
#include "sources/block_source.h"
#include "sources/drive_info.h"

namespace ovl::sources {

// The record of an image file for --from-image: number -1, bus "ImageFile", the absolute path,
// the file name as model, the file's length and 512-byte sectors (a container's geometry and
// format once containers are recognised), and the file opened once (ImageFile): every later
// reader of the record reads what was opened here. Throws ToolError "image file not found: "
// (a directory too), "image file is a block device, not a regular file: ", "image file is not
// a regular file: " or "image file is empty or unreadable: " + path.
DriveInfo selectImageFileSource(const std::filesystem::path& path);

// True when the record stands for an image file: its bus is exactly "ImageFile".
bool isImageFileSource(const DriveInfo& info);

// A descriptor of the image file the record was chosen with, for a plain reader of its bytes.
platform::FileHandle openImageFileSource(const DriveInfo& info);

// The source the capture reads: a container or a FileBlockSource for an image file, a
// RawDiskReader (60 s block, 10 s sector timeouts) for a drive.
std::unique_ptr<BlockSource> openCaptureSource(const DriveInfo& info);

}  // namespace ovl::sources
