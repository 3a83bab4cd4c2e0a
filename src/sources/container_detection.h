// Recognising an image file as a VHD, VHDX or E01 container by its first and last bytes and
// its extension; anything else is a raw image.
#pragma once

#include <filesystem>
#include <memory>

#include "sources/container.h"

namespace ovl::sources {

// The container in the file, or null for a raw image. Refuses EWF2, logical evidence and
// SMART files, and any container when the process runs elevated; structural faults of the
// container propagate. All refusals are ToolError "image container: " + text.
std::unique_ptr<Container> openImageContainer(const std::filesystem::path& path);

// The same with the elevation state given (the seam for tests).
std::unique_ptr<Container> openImageContainer(const std::filesystem::path& path, bool runningElevated);

// The same for a file whose segments (the file itself first) are reached through `segments`.
std::unique_ptr<Container> openImageContainer(const std::filesystem::path& path, const ContainerSegments& segments,
                                              bool runningElevated);

}  // namespace ovl::sources
