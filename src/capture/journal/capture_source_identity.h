// The identity of a capture's source as its journal records it and a resume recognises it: the
// reported geometry plus fingerprints of the first and last 64 KiB.
#pragma once

#include <cstdint>
#include <string>

namespace ovl::sources {
struct DriveInfo;
}  // namespace ovl::sources

namespace ovl::capture {

// Declared only: the drive record's header and the journal's records do not share a
// translation unit while the sources layer defines BadRegion in two headers.

// The [source] table of the journal.
struct CaptureSourceIdentity {
    std::int32_t drive_number = -1;  // -1 for an image file
    std::string device_path;         // an image file's path
    std::string model;               // an image file's name
    std::string serial;
    std::string bus_type;  // "ImageFile" exactly for an image file
    std::uint64_t size_bytes = 0;
    std::uint32_t sector_size = 0;
    std::string first_sample_sha256;  // empty when the sample could not be read
    std::string last_sample_sha256;

    // A serial number or a readable sample fingerprint: something a resume can recognise the
    // source by beyond its size and model.
    bool hasStrongIdentifier() const {
        return !serial.empty() || !first_sample_sha256.empty() || !last_sample_sha256.empty();
    }

    friend bool operator==(const CaptureSourceIdentity&, const CaptureSourceIdentity&) = default;
};

// The drive's number, device path, model, serial, bus, size and sector size; no fingerprints.
CaptureSourceIdentity identityFromDrive(const sources::DriveInfo& drive);

// identityFromDrive plus the SHA-256 of the first and last identity sample (up to 64 KiB each,
// whole sectors). A sample that cannot be read leaves its fingerprint empty and logs a warning;
// this never fails.
CaptureSourceIdentity captureSourceIdentity(const sources::DriveInfo& drive);

// The length of the identity samples of a source of this size and sector size: up to 64 KiB of
// whole sectors; 0 when such a source is not sampled (a drive whose size is no whole number of
// sectors).
std::uint64_t identitySampleLength(std::uint64_t size, std::uint32_t sectorSize, bool imageFile);

// True when the identity holds a sample fingerprint that only the source's own bytes give. The
// fingerprint of a blank (all-zero) sample does not count: anyone who knows the source's size
// knows it.
bool hasContentFingerprint(const CaptureSourceIdentity& identity);

// The container format word of an image-file source ("raw", "vhd-fixed", ...); empty for a
// drive.
std::string imageContainerFormat(const sources::DriveInfo& drive);

}  // namespace ovl::capture
