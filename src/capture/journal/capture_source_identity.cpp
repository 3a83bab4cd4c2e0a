/*
 * Builds the record by which a capture's source is recognised: the fields the drive reports, then
 * SHA-256 fingerprints of a sample at its start and one at its end. One length rule sizes both
 * samples, and the test for blank samples applies that rule again to the recorded fields, so the
 * two uses must stay in step. Sampling is best effort: a failed open or read is logged and leaves
 * a fingerprint empty, while the reported fields are returned regardless.
 */
#include "capture/journal/capture_source_identity.h"

#include <algorithm>
#include <memory>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/durable_file.h"
#include "platform/file_read.h"
#include "sources/aligned_buffer.h"
#include "sources/capture_source.h"
#include "sources/drive_info.h"

namespace ovl::capture {
namespace {

// Part of what a recorded fingerprint means: with another size the same source gives other hashes,
// and journals already written would no longer match it.
constexpr std::uint64_t kIdentitySampleBytes = 65536;
constexpr std::uint32_t kIdentityReadTimeoutMs = 5000;

// Reads identity samples: a raw image file plainly (its last sample need not start on a sector
// boundary), any other source through the capture's own reader.
class SampleReader {
public:
    explicit SampleReader(const sources::DriveInfo& drive) {
        const bool rawImage =
            sources::isImageFileSource(drive) && (drive.containerFormat.empty() || drive.containerFormat == "raw");
        if (rawImage) {
            // The file chosen as the source, not whatever its name leads to now.
            file_ = sources::openImageFileSource(drive);
        } else {
            source_ = sources::openCaptureSource(drive);
        }
    }

    // True when exactly `length` bytes arrived.
    bool read(std::uint64_t offset, unsigned char* buffer, std::uint64_t length) {
        // The constructor fills just one of source_ and file_, so a null source_ means the plain
        // file is the one to read.
        if (source_) {
            const sources::ReadResult r = source_->readAt(offset, buffer, length, kIdentityReadTimeoutMs);
            return r.ok && r.bytesRead == length;
        }
        // A read that reports no error may still be short at the end of a file; comparing the
        // count keeps a partly filled buffer from being hashed.
        std::size_t got = 0;
        return platform::readAt(file_.get(), offset, buffer, static_cast<std::size_t>(length), got) == 0 &&
               got == length;
    }

private:
    std::unique_ptr<sources::BlockSource> source_;
    platform::FileHandle file_;
};

}  // namespace

CaptureSourceIdentity identityFromDrive(const sources::DriveInfo& drive) {
    CaptureSourceIdentity id;
    id.drive_number = drive.number;
    id.device_path = core::pathToUtf8(drive.devicePath);
    id.model = drive.model;
    id.serial = drive.serial;
    id.bus_type = drive.bus;
    id.size_bytes = drive.size;
    id.sector_size = drive.sectorSize;
    return id;
}

std::uint64_t identitySampleLength(std::uint64_t size, std::uint32_t sectorSize, bool imageFile) {
    // Also keeps the divisions below from dividing by zero.
    if (size == 0 || sectorSize == 0) return 0;
    if (size % sectorSize != 0 && !imageFile) return 0;
    // Rounds down to whole sectors: with 520-byte sectors, 65536 / 520 is 126, giving 65520 bytes.
    // An image of 10000 bytes with 4096-byte sectors gives 8192, and one smaller than a sector
    // gives 0, so it is not sampled.
    return std::min(size, kIdentitySampleBytes) / sectorSize * sectorSize;
}

bool hasContentFingerprint(const CaptureSourceIdentity& identity) {
    const std::uint64_t length =
        identitySampleLength(identity.size_bytes, identity.sector_size, identity.bus_type == "ImageFile");
    // The blank sample must have the very length that was hashed at capture, as zeros of another
    // length have another hash. That length is not recorded, so it is worked out again from the
    // size, sector size and bus type.
    const std::string blank(length, '\0');
    const std::string blankFingerprint = core::sha256Hex(blank.data(), blank.size());
    // One fingerprint with content is enough: a disk whose end is all zeros still counts through
    // its first sample.
    for (const std::string* fingerprint : {&identity.first_sample_sha256, &identity.last_sample_sha256}) {
        if (!fingerprint->empty() && *fingerprint != blankFingerprint) return true;
    }
    return false;
}

CaptureSourceIdentity captureSourceIdentity(const sources::DriveInfo& drive) {
    CaptureSourceIdentity id = identityFromDrive(drive);
    const std::uint64_t sector = drive.sectorSize;
    const std::uint64_t length = identitySampleLength(drive.size, drive.sectorSize, sources::isImageFileSource(drive));
    if (length == 0) return id;
    try {
        // Aligned to the larger of 4096 and the sector size: 512-byte sectors get 4096, 8192-byte
        // sectors get 8192.
        sources::AlignedBuffer buffer(length, std::max<std::uint64_t>(4096, sector));
        SampleReader reader(drive);
        const struct {
            std::uint64_t offset;
            std::string* fingerprint;
            const char* which;
        } samples[] = {{0, &id.first_sample_sha256, "first"}, {drive.size - length, &id.last_sample_sha256, "last"}};
        // Both samples share the buffer, so each is hashed before the next read overwrites it. The
        // last offset cannot wrap below zero because length is at most the size; on a small source
        // the samples overlap or coincide, as with 10000 bytes and a length of 8192, where the
        // last starts at 1808.
        for (const auto& sample : samples) {
            if (reader.read(sample.offset, buffer.data(), length)) {
                *sample.fingerprint = core::sha256Hex(buffer.data(), length);
            } else {
                // A drive that hangs holds a sample for its whole timeout, and the person waiting
                // may cancel meanwhile: that ends the command here rather than pass as one more
                // unavailable sample (no catch below takes a cancel).
                core::throwIfCancelled("the source identity samples");
                core::logWarn(std::string("Source ") + sample.which +
                              " identity sample was unavailable; resume matching will rely on the remaining recorded "
                              "identity fields");
            }
        }
    } catch (const std::exception& e) {
        // The record lives outside the try block, so a first fingerprint already stored survives a
        // failure during the second.
        core::logWarn("Could not capture source identity samples for " + sources::driveName(drive) + ": " + e.what());
    }
    return id;
}

std::string imageContainerFormat(const sources::DriveInfo& drive) {
    return sources::isImageFileSource(drive) ? drive.containerFormat : std::string();
}

}  // namespace ovl::capture
