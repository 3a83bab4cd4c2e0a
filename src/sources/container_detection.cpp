/*
 * Decides from a file's first and last 512 bytes and its extension whether it is a supported
 * container, and opens the matching reader. The shorter overloads fill in the elevation state and
 * the segment lookup, then delegate to the last one. That one probes first, refuses what is
 * unsupported, and only then constructs a container.
 */
#include "sources/container_detection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/elevation.h"
#include "sources/e01_container.h"
#include "sources/vhd_container.h"
#include "sources/vhdx_container.h"

namespace ovl::sources {
namespace {

bool beginsWith(const std::vector<std::uint8_t>& bytes, const void* prefix, std::size_t length) {
    return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}

std::string lowerExtension(const std::filesystem::path& path) { return core::lowerAscii(path.extension().string()); }

constexpr std::uint8_t kEwf1Signature[8] = {0x45, 0x56, 0x46, 0x09, 0x0D, 0x0A, 0xFF, 0x00};

}  // namespace

std::unique_ptr<Container> openImageContainer(const std::filesystem::path& path) {
    return openImageContainer(path, platform::isProcessElevated());
}

std::unique_ptr<Container> openImageContainer(const std::filesystem::path& path, bool runningElevated) {
    return openImageContainer(path, segmentsByPath(), runningElevated);
}

std::unique_ptr<Container> openImageContainer(const std::filesystem::path& path, const ContainerSegments& segments,
                                              bool runningElevated) {
    bool vhd = false, vhdx = false, e01 = false;
    {
        // Segment 1 is the image file itself. The enclosing block ends the probe's lifetime before
        // the file is requested again for the real reader.
        ContainerFile probe = segments(1, path);
        const auto size = static_cast<std::uint64_t>(probe.size());
        // A file shorter than 512 bytes is still probed: one of 300 bytes gives a 300-byte head
        // and an empty tail, which beginsWith reports as no match.
        const std::vector<std::uint8_t> head = probe.readExact(0, std::min<std::uint64_t>(size, 512));
        std::vector<std::uint8_t> tail;
        if (size >= 512) tail = probe.readExact(size - 512, 512);
        const std::string extension = lowerExtension(path);

        if (extension == ".ex01" || extension == ".l01" || extension == ".s01" || beginsWith(head, "EVF2", 4) ||
            beginsWith(head, "LVF", 3)) {
            throwContainerError(
                "EWF2, logical evidence and SMART containers are not supported; export a raw image first");
        }
        // The tail matters because a fixed VHD carries its signature only in the footer at the
        // end. The extension alone also suffices, so a damaged .vhd reaches the VHD reader instead
        // of passing as a raw image.
        vhd = beginsWith(head, "conectix", 8) || beginsWith(tail, "conectix", 8) || extension == ".vhd";
        vhdx = beginsWith(head, "vhdxfile", 8) || extension == ".vhdx";
        e01 = beginsWith(head, kEwf1Signature, 8) || extension == ".e01";
    }
    // Raw images return before the elevation check, so they open in an elevated process too.
    if (!vhd && !vhdx && !e01) return nullptr;
    requireContainer(!runningElevated, "container imports must run without administrator or root privileges");
    if (vhd) return std::make_unique<Vhd>(segments(1, path));
    if (vhdx) return std::make_unique<Vhdx>(segments(1, path));
    return std::make_unique<Ewf>(path, segments);
}

}  // namespace ovl::sources
