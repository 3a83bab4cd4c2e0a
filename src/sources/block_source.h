// The one interface every capture source is read through (a drive, an image file, a container,
// a composite of these), with the records that travel with it.
#pragma once

#include <cstdint>
#include <vector>

#include "sources/bad_region.h"

namespace ovl::sources {

// The outcome of one positional read.
struct ReadResult {
    bool ok = false;              // the whole requested range arrived
    bool timedOut = false;        // the per-read timeout expired
    bool deviceGone = false;      // the device vanished, or the image file ended early or failed
    std::uint64_t bytesRead = 0;  // 0 whenever ok is false
    std::uint32_t errorCode = 0;  // errno value of the failure; 0 on success
};

// Sources are used by one thread at a time and are neither copied nor moved.
//
// read: sequential, from position(); returns the bytes delivered (0 at the end) and advances by
//   them. Sources over a device or file zero-fill what cannot be read, count it in
//   zeroFilledBytes and record it in badRegions; a vanished device throws
//   DeviceDisconnectedError and leaves the position where it was.
// readAt: positional, sector-aligned; reports the outcome without zero-filling, recording or
//   moving the position. timeoutMs bounds the wait on a drive; file sources ignore it.
// seekTo: sector-aligned, at most size().
class BlockSource {
public:
    BlockSource() = default;
    virtual ~BlockSource() = default;
    BlockSource(const BlockSource&) = delete;
    BlockSource& operator=(const BlockSource&) = delete;

    virtual std::uint64_t read(void* buffer, std::uint64_t length) = 0;
    virtual ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t timeoutMs) = 0;
    virtual void seekTo(std::uint64_t offset) = 0;
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint32_t sectorSize() const = 0;
    virtual const std::vector<BadRegion>& badRegions() const = 0;
    virtual std::uint64_t zeroFilledBytes() const = 0;
};

// Records a zero-filled range: it extends the last region when that one ends exactly at
// `offset`, otherwise it is appended. Sequential reads thus keep the list ascending and merged.
void recordBadRegion(std::vector<BadRegion>& regions, std::uint64_t offset, std::uint64_t length);

}  // namespace ovl::sources
