// A small ISO 9660 volume written record by record, so that a test builds exactly the
// descriptors, directory records and System Use entries it needs (multi-extent files, damaged
// records, continuation loops) that the mastering tools never write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_order.h"

namespace ovl::test {

class IsoTestImage {
public:
    static constexpr std::uint32_t kSector = 2048;
    static constexpr std::uint32_t kRoot = 20;

    // A primary descriptor at sector 16, a terminator at 17 and an empty root at sector 20.
    explicit IsoTestImage(std::uint32_t sectors = 64) : bytes(std::size_t{sectors} * kSector) {
        descriptor(16, 1);
        descriptor(17, 255);
        setRoot(16, kRoot, kSector);
        directory(kRoot, kSector, {});
    }

    std::uint8_t* sector(std::uint32_t n) { return bytes.data() + std::size_t{n} * kSector; }

    // A descriptor of `type` declaring the whole image as its volume space.
    void descriptor(std::uint32_t n, std::uint8_t type) {
        std::uint8_t* d = sector(n);
        std::fill(d, d + kSector, 0);
        d[0] = type;
        std::copy_n("CD001", 5, d + 1);
        d[6] = 1;
        both32(d + 80, static_cast<std::uint32_t>(bytes.size() / kSector));
        both16(d + 120, 1);
        both16(d + 124, 1);
        both16(d + 128, kSector);
    }

    void setRoot(std::uint32_t descriptorSector, std::uint32_t extent, std::uint32_t size) {
        const std::vector<std::uint8_t> r = record(extent, size, 0x02, std::string(1, '\0'));
        std::copy(r.begin(), r.end(), sector(descriptorSector) + 156);
    }

    // One directory record; an even identifier length gets its padding byte.
    static std::vector<std::uint8_t> record(std::uint32_t extent, std::uint32_t length, std::uint8_t flags,
                                            const std::string& identifier,
                                            const std::vector<std::uint8_t>& systemUse = {}) {
        std::vector<std::uint8_t> r(33 + identifier.size() + (identifier.size() % 2 == 0 ? 1 : 0));
        both32(&r[2], extent);
        both32(&r[10], length);
        const std::uint8_t stamp[7] = {124, 1, 2, 3, 4, 5, 0};  // 2024-01-02 03:04:05 UTC
        std::copy_n(stamp, 7, &r[18]);
        r[25] = flags;
        both16(&r[28], 1);
        r[32] = static_cast<std::uint8_t>(identifier.size());
        std::copy(identifier.begin(), identifier.end(), &r[33]);
        r.insert(r.end(), systemUse.begin(), systemUse.end());
        r[0] = static_cast<std::uint8_t>(r.size());
        return r;
    }

    // The records of a directory at `extent`, after its own and its parent's records (with
    // `selfUse` as its own record's System Use area); a record that would cross a sector starts
    // the next one.
    void directory(std::uint32_t extent, std::uint32_t size, const std::vector<std::vector<std::uint8_t>>& records,
                   const std::vector<std::uint8_t>& selfUse = {}) {
        std::vector<std::vector<std::uint8_t>> all{record(extent, size, 0x02, std::string(1, '\0'), selfUse),
                                                   record(kRoot, kSector, 0x02, std::string(1, '\1'))};
        all.insert(all.end(), records.begin(), records.end());
        std::size_t at = std::size_t{extent} * kSector;
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + size), 0);
        for (const std::vector<std::uint8_t>& r : all) {
            if (at % kSector + r.size() > kSector) at += kSector - at % kSector;
            std::copy(r.begin(), r.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
            at += r.size();
        }
    }

    void fill(std::uint32_t extent, const std::string& text) { std::copy(text.begin(), text.end(), sector(extent)); }

    // A System Use entry: signature, length, version 1, data.
    static std::vector<std::uint8_t> entry(const char* signature, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> e{static_cast<std::uint8_t>(signature[0]), static_cast<std::uint8_t>(signature[1]),
                                    static_cast<std::uint8_t>(4 + data.size()), 1};
        e.insert(e.end(), data.begin(), data.end());
        return e;
    }
    static std::vector<std::uint8_t> spEntry() { return entry("SP", {0xBE, 0xEF, 0}); }
    static std::vector<std::uint8_t> nmEntry(const std::string& name) {
        std::vector<std::uint8_t> data{0};
        data.insert(data.end(), name.begin(), name.end());
        return entry("NM", data);
    }
    static std::vector<std::uint8_t> ceEntry(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
        std::vector<std::uint8_t> data(24);
        both32(&data[0], block);
        both32(&data[8], offset);
        both32(&data[16], length);
        return entry("CE", data);
    }
    static std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Marks the root as carrying Rock Ridge entries (its own record gets SP and RR).
    void rockRidgeRoot(const std::vector<std::vector<std::uint8_t>>& records) {
        directory(kRoot, kSector, records, join({spEntry(), entry("RR", {0x81})}));
    }

    std::vector<std::uint8_t> bytes;

private:
    static void both16(std::uint8_t* p, std::uint16_t v) {
        core::storeLe16(p, v);
        core::storeBe16(p + 2, v);
    }
    static void both32(std::uint8_t* p, std::uint32_t v) {
        core::storeLe32(p, v);
        core::storeBe32(p + 4, v);
    }
};

}  // namespace ovl::test
