// A small exFAT volume made by mkfs.exfat (4 MiB, 4 KiB clusters) with files and folders written
// straight into its structures, so that a test builds exactly the entry sets, chains and bitmap
// bits it needs, has fsck.exfat confirm that the sound ones are sound, and then damages them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "fs/exfat/exfat_checksums.h"
#include "fs/exfat/exfat_upcase.h"
#include "test_support/external_tools.h"
#include "test_support/temp_dir.h"

namespace ovl::test {

struct ExfatTestFile {
    std::u16string name;
    std::uint16_t attributes = 0x20;
    std::uint32_t firstCluster = 0;
    std::uint64_t validLength = 0;
    std::uint64_t size = 0;
    bool noFatChain = false;
};

class ExfatTestVolume {
public:
    static constexpr std::uint16_t kDate = (44 << 9) | (1 << 5) | 1;  // 2024-01-01
    static constexpr std::uint16_t kTime = (12 << 11) | (34 << 5) | 28;

    // The blank volume; empty bytes, with the reason in `problem`, when mkfs.exfat fails.
    explicit ExfatTestVolume(std::string& problem) {
        TempDir dir;
        const std::filesystem::path path = dir.path() / "blank.img";
        writeWholeFile(path, std::vector<unsigned char>(4 << 20));
        if (!runShell("mkfs.exfat -c 4096 -L TEST " + shellQuote(path.string()) + " >/dev/null 2>&1")) {
            problem = "mkfs.exfat failed";
            return;
        }
        const std::vector<unsigned char> image = readFileBytes(path);
        bytes.assign(image.begin(), image.end());
        sectorSize = 1u << bytes[108];
        clusterSize = sectorSize << bytes[109];
        fatOffset = std::uint64_t{core::loadLe32(&bytes[80])} * sectorSize;
        heapOffset = std::uint64_t{core::loadLe32(&bytes[88])} * sectorSize;
        clusterCount = core::loadLe32(&bytes[92]);
        rootCluster = core::loadLe32(&bytes[96]);
        for (std::size_t at = 0; at < clusterSize; at += 32) {
            const std::uint8_t* e = &bytes[clusterOffset(rootCluster) + at];
            if (e[0] == 0x81) bitmapCluster = core::loadLe32(e + 20);
            if (e[0] == 0x82) upcaseEntry = clusterOffset(rootCluster) + at;
        }
        // Names are hashed through the volume's own table (mkfs.exfat writes it in one run).
        const std::uint8_t* entry = &bytes[upcaseEntry];
        auto table = std::make_shared<fs::exfat::ExfatUpcase>();
        fs::exfat::expandExfatUpcase({&bytes[clusterOffset(core::loadLe32(entry + 20))], core::loadLe64(entry + 24)},
                                     core::loadLe32(entry + 4), *table);
        upcase = std::move(table);
    }

    std::uint64_t clusterOffset(std::uint64_t cluster) const { return heapOffset + (cluster - 2) * clusterSize; }
    std::uint64_t fatEntry(std::uint64_t cluster) const { return fatOffset + 4 * cluster; }

    void setAllocated(std::uint32_t cluster, bool allocated) {
        std::uint8_t& byte = bytes[clusterOffset(bitmapCluster) + (cluster - 2) / 8];
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << ((cluster - 2) % 8));
        byte = allocated ? byte | bit : byte & ~bit;
    }
    bool isAllocated(std::uint32_t cluster) const {
        return (bytes[clusterOffset(bitmapCluster) + (cluster - 2) / 8] >> ((cluster - 2) % 8) & 1) != 0;
    }
    void setFat(std::uint32_t cluster, std::uint32_t value) { core::storeLe32(&bytes[fatEntry(cluster)], value); }

    // `count` free clusters marked allocated, chained in the FAT unless `noFatChain` (then in
    // one run); the first is returned. With `stride` 2 a chain skips every other cluster.
    std::uint32_t allocate(std::uint32_t count, bool noFatChain = false, std::uint32_t stride = 1) {
        std::uint32_t first = 2;
        for (;; ++first) {
            bool free = true;
            for (std::uint32_t i = 0; i < count * stride && free; ++i) free = !isAllocated(first + i);
            if (free) break;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t cluster = first + i * stride;
            setAllocated(cluster, true);
            if (!noFatChain) setFat(cluster, i + 1 < count ? cluster + stride : 0xFFFFFFFF);
        }
        return first;
    }

    void writeData(std::uint32_t cluster, const std::vector<std::uint8_t>& data) {
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(clusterOffset(cluster)));
    }

    // Appends the file's entry set after the last entry in use of the directory's first
    // cluster; returns the set's byte offset.
    std::uint64_t addEntry(std::uint32_t directoryCluster, const ExfatTestFile& file) {
        std::uint64_t at = clusterOffset(directoryCluster);
        while (bytes[at] != 0) at += 32;
        const std::size_t nameEntries = (file.name.size() + 14) / 15;
        const std::size_t count = 2 + nameEntries;
        std::uint8_t* e = &bytes[at];
        std::fill(e, e + 32 * count, std::uint8_t{0});
        e[0] = 0x85;
        e[1] = static_cast<std::uint8_t>(count - 1);
        core::storeLe16(e + 4, file.attributes);
        for (int stamp : {8, 12, 16}) {
            core::storeLe16(e + stamp, kTime);
            core::storeLe16(e + stamp + 2, kDate);
        }
        std::uint8_t* s = e + 32;
        s[0] = 0xC0;
        s[1] = static_cast<std::uint8_t>(1 | (file.noFatChain ? 2 : 0));
        s[3] = static_cast<std::uint8_t>(file.name.size());
        std::u16string upper(file.name);
        for (char16_t& c : upper) c = static_cast<char16_t>((*upcase)[c]);
        core::storeLe16(s + 4, fs::exfat::exfatNameHash(upper));
        core::storeLe64(s + 8, file.validLength);
        core::storeLe32(s + 20, file.firstCluster);
        core::storeLe64(s + 24, file.size);
        for (std::size_t i = 0; i < file.name.size(); ++i) {
            std::uint8_t* n = e + 64 + 32 * (i / 15);
            n[0] = 0xC1;
            core::storeLe16(n + 2 + 2 * (i % 15), static_cast<std::uint16_t>(file.name[i]));
        }
        sealSet(at);
        return at;
    }

    // A file of `data` in a FAT chain (or one run); returns its entry set's offset.
    std::uint64_t addFile(std::uint32_t directoryCluster, const std::u16string& name,
                          const std::vector<std::uint8_t>& data, bool noFatChain = false, std::uint32_t stride = 1) {
        ExfatTestFile file{name, 0x20, 0, data.size(), data.size(), noFatChain};
        if (!data.empty()) {
            const std::uint32_t clusters = static_cast<std::uint32_t>((data.size() + clusterSize - 1) / clusterSize);
            file.firstCluster = allocate(clusters, noFatChain, stride);
            for (std::uint32_t i = 0; i < clusters; ++i) {
                const std::size_t from = std::size_t{i} * clusterSize;
                const std::size_t length = std::min<std::size_t>(clusterSize, data.size() - from);
                writeData(file.firstCluster + i * stride,
                          std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(from),
                                                    data.begin() + static_cast<std::ptrdiff_t>(from + length)));
            }
        }
        return addEntry(directoryCluster, file);
    }

    // An empty folder of one cluster; returns its cluster.
    std::uint32_t addFolder(std::uint32_t parentCluster, const std::u16string& name) {
        const std::uint32_t cluster = allocate(1);
        writeData(cluster, std::vector<std::uint8_t>(clusterSize));
        addEntry(parentCluster, {name, 0x10, cluster, clusterSize, clusterSize, false});
        return cluster;
    }

    // Recomputes the checksum of the entry set at `at`.
    void sealSet(std::uint64_t at) {
        const std::size_t length = (std::size_t{bytes[at + 1]} + 1) * 32;
        core::storeLe16(&bytes[at + 2], fs::exfat::exfatSetChecksum({&bytes[at], length}));
    }

    // Recomputes the boot checksum sector.
    void sealBootRegion() {
        const std::uint32_t sum = fs::exfat::exfatChecksum32({bytes.data(), 11 * std::size_t{sectorSize}}, true);
        for (std::uint32_t i = 0; i < sectorSize; i += 4) core::storeLe32(&bytes[11 * sectorSize + i], sum);
    }

    // fsck.exfat -n's verdict: empty when it accepts the volume, its output otherwise.
    std::string fsckComplaint() const {
        TempDir dir;
        const std::filesystem::path path = dir.path() / "volume.img";
        writeWholeFile(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
        const std::filesystem::path out = dir.path() / "fsck.txt";
        if (runShell("fsck.exfat -n " + shellQuote(path.string()) + " >" + shellQuote(out.string()) + " 2>&1"))
            return {};
        const std::vector<unsigned char> text = readFileBytes(out);
        return "fsck.exfat -n refused the volume: " + std::string(text.begin(), text.end());
    }

    std::vector<std::uint8_t> bytes;
    std::uint32_t sectorSize = 0;
    std::uint32_t clusterSize = 0;
    std::uint64_t fatOffset = 0;
    std::uint64_t heapOffset = 0;
    std::uint32_t clusterCount = 0;
    std::uint32_t rootCluster = 0;
    std::uint32_t bitmapCluster = 0;
    std::uint64_t upcaseEntry = 0;  // byte offset of the up-case table's root entry
    std::shared_ptr<const fs::exfat::ExfatUpcase> upcase;
};

}  // namespace ovl::test

// A blank test volume into `var`; skips when mkfs.exfat or fsck.exfat is missing.
#define OVL_EXFAT_VOLUME_OR_SKIP(var)                                                                    \
    for (const char* tool : {"mkfs.exfat", "fsck.exfat"}) {                                              \
        if (!::ovl::test::haveProgram(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed"; \
    }                                                                                                    \
    std::string problem_##var;                                                                           \
    ::ovl::test::ExfatTestVolume var(problem_##var);                                                     \
    ASSERT_EQ(problem_##var, "")
