/*
 * Reads a drive with a time limit on each request, either in sequence from a current position or
 * at a given offset. The sequential path first tries the whole block; after a timeout or an
 * ordinary error it rereads the block by sector, replaces unreadable sectors with zeros and
 * records them as bad regions. A drive that is gone ends that path with an exception instead.
 * Reads at an offset leave the position and the bad-region record alone and return their failures
 * in the result.
 */
#include "sources/raw_disk_reader.h"

#include <cerrno>
#include <cstring>

#include "base/tool_error.h"
#include "core/control.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/errors.h"

namespace ovl::sources {
namespace {

using Outcome = platform::TimedDeviceReader::Outcome;

// Reported for a read that delivered fewer bytes than asked.
constexpr std::uint32_t shortTransferError = ENODATA;

// A drive that has stopped answering times out on every sector, a sector timeout each: after
// this many timeouts in a row the rest of the block is recorded unreadable without being read,
// so that the capture's limit on unreadable blocks in a row takes effect within minutes rather
// than after a sector timeout for every sector of every block.
constexpr std::uint32_t timedOutSectorsBeforeGivingUp = 8;

std::string atOffset(std::uint64_t offset) {
    return std::to_string(offset) + " (" + core::formatByteSize(offset) + ")";
}

}  // namespace

RawDiskReader::RawDiskReader(const std::filesystem::path& devicePath, std::uint32_t sectorSize, std::uint64_t size,
                             std::uint32_t blockTimeoutMs, std::uint32_t sectorTimeoutMs,
                             std::shared_ptr<platform::BlockDeviceBackend> devices)
    : sectorSize_(sectorSize), size_(size), blockTimeoutMs_(blockTimeoutMs), sectorTimeoutMs_(sectorTimeoutMs) {
    // The sector size is a divisor and a loop step in the methods below.
    if (sectorSize == 0) throw ToolError("RawDiskReader: sector size must not be 0");
    const auto opened = devices->open(devicePath, platform::DeviceOpenMode::directRead);
    if (opened.handle < 0) platform::throwSystemError(opened.error, "open " + core::pathToUtf8(devicePath));
    device_ = std::make_unique<platform::TimedDeviceReader>(devices, opened.handle,
                                                            std::max<std::uint64_t>(4096, sectorSize));
}

RawDiskReader::~RawDiskReader() = default;

// Never returns. The position has not moved when this is called, so it still marks the start of
// the block that failed.
void RawDiskReader::throwDisconnected(std::uint64_t offset, int error) const {
    throw DeviceDisconnectedError("the source drive stopped answering at offset " + atOffset(offset) + ": " +
                                  platform::formatSystemErrorText(error) +
                                  " \u2014 it was unplugged or its bridge reset. The capture is "
                                  "checkpointed; reconnect the drive and resume.");
}

// Returns the bytes delivered, which may be fewer than asked; 0 past the last byte means the end
// of the drive. The position advances by the same amount.
std::uint64_t RawDiskReader::read(void* buffer, std::uint64_t length) {
    if (position_ >= size_) return 0;
    const std::uint64_t n = std::min(length, size_ - position_);
    std::uint64_t transfer = n;
    if (n % sectorSize_ != 0) {
        if (position_ + n < size_) throw ToolError("RawDiskReader::read: non-final read must be sector-aligned");
        // A size that is not a whole number of sectors needs a rounded-up last read. With 512-byte
        // sectors and 1000 bytes left, n is 1000 and transfer is 1024, so the caller's buffer must
        // have room for 1024.
        transfer = (n / sectorSize_ + 1) * sectorSize_;
        if (transfer > length) throw ToolError("RawDiskReader::read: buffer too small for final sector");
    }
    auto* bytes = static_cast<unsigned char*>(buffer);

    const auto whole = device_->read(bytes, transfer, position_, blockTimeoutMs_);
    if (whole.outcome == Outcome::done) {
        // Hides the padding of a rounded-up last read: 1024 transferred bytes count as 1000.
        const std::uint64_t delivered = std::min(n, whole.transferred);
        // Returning 0 here would look like the normal end of the drive and cut the capture short
        // without an error.
        if (delivered == 0) {
            throw ToolError("RawDiskReader::read: zero-byte read before end of device at offset " +
                            std::to_string(position_));
        }
        position_ += delivered;
        return delivered;
    }
    if (whole.outcome == Outcome::timedOut) {
        core::logWarn("read timeout at offset " + atOffset(position_) + " after " +
                      std::to_string(blockTimeoutMs_ / 1000) + "s \u2014 recovering sector-by-sector");
    } else if (platform::isDeviceGoneError(whole.error)) {
        throwDisconnected(position_, whole.error);
    } else {
        core::logWarn("read error at offset " + atOffset(position_) + ", errno " + std::to_string(whole.error) +
                      " \u2014 recovering sector-by-sector");
    }
    // The position must still be the start of the block at this point, because the recovery
    // computes each sector's offset from it.
    const std::uint64_t delivered = recoverSectorBySector(bytes, transfer, n);
    position_ += delivered;
    return delivered;
}

// Fills the buffer again from its start, one sector per request. Unreadable sectors are zeroed and
// still counted as delivered, so that the data after them keeps its place in the image.
std::uint64_t RawDiskReader::recoverSectorBySector(unsigned char* buffer, std::uint64_t transfer,
                                                   std::uint64_t wanted) {
    std::uint64_t delivered = 0;
    std::uint64_t badSectors = 0;
    std::uint32_t timeoutsInARow = 0;
    for (std::uint64_t done = 0; done < transfer; done += sectorSize_) {
        // A failing drive can take a sector timeout per sector: a cancel must not wait for the
        // rest of the block.
        core::throwIfCancelled("sector-by-sector recovery");
        const std::uint64_t sector = position_ + done;
        // Tested before the next sector is read, so the eighth timeout has already been zeroed and
        // recorded. In a 1 MiB block of 512-byte sectors whose first 8 time out, rest is 1048576 -
        // 4096 = 1044480 bytes, or 2040 sectors.
        if (timeoutsInARow == timedOutSectorsBeforeGivingUp) {
            const std::uint64_t rest = transfer - done;
            std::memset(buffer + done, 0, rest);
            zeroFilledBytes_ += rest;
            recordBadRegion(badRegions_, sector, rest);
            badSectors += rest / sectorSize_;
            delivered += rest;
            core::logWarn(std::to_string(timeoutsInARow) + " sector reads in a row timed out before offset " +
                          atOffset(sector) + "; the remaining " + std::to_string(rest / sectorSize_) +
                          " sector(s) of this block are recorded unreadable without being read");
            break;
        }
        const auto r = device_->read(buffer + done, sectorSize_, sector, sectorTimeoutMs_);
        // Any answer resets the count, even an error, since it shows the drive still responds. The
        // count also starts afresh with each block.
        timeoutsInARow = r.outcome == Outcome::timedOut ? timeoutsInARow + 1 : 0;
        // A sector that arrives whole is data. One that arrives short (the device ended before its
        // recorded size) is treated as unreadable: the rest of its place in the buffer holds no
        // data of this read and must not be passed on as if it did.
        if (r.outcome == Outcome::done && r.transferred == sectorSize_) {
            delivered += sectorSize_;
            continue;
        }
        // Comes before the zero fill, so the sector at which the drive vanished is not recorded as
        // bad.
        if (r.outcome == Outcome::failed && platform::isDeviceGoneError(r.error)) throwDisconnected(sector, r.error);
        std::memset(buffer + done, 0, sectorSize_);
        zeroFilledBytes_ += sectorSize_;
        recordBadRegion(badRegions_, sector, sectorSize_);
        ++badSectors;
        delivered += sectorSize_;
    }
    if (badSectors > 0) core::logWarn(std::to_string(badSectors) + " bad sector(s) zeroed in this block");
    // Drops the padding of the final sector: with 1000 bytes wanted and 1024 transferred, 1000 is
    // returned.
    return std::min(wanted, delivered);
}

// Misuse, such as an unaligned offset, throws; a read that fails on the drive is described in the
// result, with no retry and no zero fill.
ReadResult RawDiskReader::readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t timeoutMs) {
    if (offset > size_) throw ToolError("RawDiskReader::readAt: offset past end of device");
    if (offset % sectorSize_ != 0) throw ToolError("RawDiskReader::readAt: offset is not sector-aligned");
    ReadResult result;
    if (length == 0 || offset == size_) {
        result.ok = true;
        return result;
    }
    const std::uint64_t n = std::min(length, size_ - offset);
    std::uint64_t transfer = n;
    if (n % sectorSize_ != 0) {
        if (offset + n != size_) throw ToolError("RawDiskReader::readAt: non-final read must be sector-aligned");
        transfer = (n / sectorSize_ + 1) * sectorSize_;
    }
    // Applied to the rounded size, so the request handed to the device fits in 32 bits.
    if (transfer > 0xFFFFFFFFull) throw ToolError("RawDiskReader::readAt: request exceeds Win32 I/O limit");

    const auto r = device_->read(buffer, transfer, offset, timeoutMs);
    switch (r.outcome) {
        case Outcome::done:
            // All or nothing: a short transfer is an error and its bytes are not counted. The
            // comparison is with n, so a last read of 1000 bytes succeeds even if the padding up
            // to 1024 never arrives.
            if (std::min(n, r.transferred) == n) {
                result.ok = true;
                result.bytesRead = n;
            } else {
                result.errorCode = shortTransferError;
            }
            break;
        case Outcome::timedOut:
            result.timedOut = true;
            result.errorCode = static_cast<std::uint32_t>(r.error);
            break;
        case Outcome::failed:
            // Reported as a flag, unlike in the sequential path, so the caller decides whether a
            // lost drive ends its work.
            result.deviceGone = platform::isDeviceGoneError(r.error);
            result.errorCode = static_cast<std::uint32_t>(r.error);
            break;
    }
    return result;
}

// Both checks come before the assignment, so a refused seek leaves the position as it was. An
// offset equal to the size is accepted, and the next sequential read then returns 0.
void RawDiskReader::seekTo(std::uint64_t offset) {
    if (offset % sectorSize_ != 0) {
        throw ToolError("RawDiskReader::seekTo: offset " + std::to_string(offset) + " is not sector-aligned");
    }
    if (offset > size_) {
        throw ToolError("RawDiskReader::seekTo: offset " + std::to_string(offset) + " past end of device");
    }
    position_ = offset;
}

}  // namespace ovl::sources
