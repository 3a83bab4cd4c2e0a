// A failing disk in memory for tests of rescue reading.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "sources/block_source.h"
#include "test_support/memory_block_source.h"

namespace ovl::test {

// A failing disk in memory: each listed sector fails a given number of times (-1: always) and
// a read fails when any sector in it fails; sectors listed as slow make their reads time out;
// a read touching a gone sector reports the device gone. Every read is logged and may run a
// hook first (to raise a cancel or a pause at a chosen moment).
class FailingDisk final : public sources::BlockSource {
public:
    explicit FailingDisk(std::uint64_t size, std::uint32_t sectorSize = 512)
        : bytes_(patternBytes(size)), sectorSize_(sectorSize) {}

    std::map<std::uint64_t, int> failures;  // sector offset -> failures left (-1 forever)
    std::set<std::uint64_t> slow;
    std::set<std::uint64_t> gone;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> log;
    std::function<void(std::uint64_t offset, std::uint64_t length)> beforeRead;

    std::uint64_t read(void*, std::uint64_t) override { throw ToolError("not used"); }

    sources::ReadResult readAt(std::uint64_t offset, void* buffer, std::uint64_t length, std::uint32_t) override {
        if (beforeRead) beforeRead(offset, length);
        log.emplace_back(offset, length);
        EXPECT_LE(offset + length, bytes_.size());
        sources::ReadResult r;
        bool failed = false;
        for (std::uint64_t s = offset; s < offset + length; s += sectorSize_) {
            if (gone.count(s) != 0) {
                r.deviceGone = true;
                r.errorCode = ENODEV;
                return r;
            }
            if (slow.count(s) != 0) r.timedOut = true;
            auto f = failures.find(s);
            if (f != failures.end() && f->second != 0) {
                failed = true;
                if (f->second > 0) --f->second;
            }
        }
        if (failed || r.timedOut) {
            // A failing read may leave garbage behind; the rescue must not keep it.
            std::memset(buffer, 0x5A, static_cast<std::size_t>(length));
            r.errorCode = r.timedOut ? ETIMEDOUT : EIO;
            return r;
        }
        std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(length));
        r.ok = true;
        r.bytesRead = length;
        return r;
    }
    void seekTo(std::uint64_t) override {}
    std::uint64_t position() const override { return 0; }
    std::uint64_t size() const override { return bytes_.size(); }
    std::uint32_t sectorSize() const override { return sectorSize_; }
    const std::vector<sources::BadRegion>& badRegions() const override { return regions_; }
    std::uint64_t zeroFilledBytes() const override { return 0; }

    // The bytes of [offset, offset + length) with the given ranges zeroed.
    std::string expected(std::uint64_t offset, std::uint64_t length,
                         const std::vector<sources::BadRegion>& zeroed) const {
        std::string out = bytes_.substr(offset, length);
        for (const sources::BadRegion& z : zeroed) std::memset(out.data() + (z.offset - offset), 0, z.length);
        return out;
    }

private:
    std::string bytes_;
    std::uint32_t sectorSize_;
    std::vector<sources::BadRegion> regions_;
};

}  // namespace ovl::test
