// The APFS containers that tools/make_apfs_fixtures.py makes with mkapfs (and its builder), with
// the edits the reader tests make to them: fields of one block, a block resealed with its
// checksum, object-map leaves written afresh. A container is its fixture file, read block by block
// on demand, under a copy-on-write overlay of the blocks a test touched: a case copies and reads a
// few blocks rather than the whole 128 MiB image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_order.h"
#include "fs/apfs/apfs_checksum.h"
#include "fs/apfs/apfs_reader.h"
#include "image/image_source.h"
#include "test_support/external_tools.h"

namespace ovl::test {

inline const char* const kApfsFixtureTools[] = {"mkapfs", "apfsck", "fsapfsinfo"};

// Why the fixtures cannot be made here ("skipped: ..."), or empty.
inline std::string apfsFixtureSkipReason() {
    for (const char* tool : kApfsFixtureTools) {
        if (!haveProgram(tool)) return std::string("skipped: ") + tool + " is not installed";
    }
    return {};
}

inline const std::filesystem::path& apfsFixtureFolder(std::string& problem) {
    static std::string failure;
    static const std::filesystem::path folder = cachedFixtureFolder("make_apfs_fixtures.py", failure);
    problem = failure;
    return folder;
}

// A fixture image opened for reading; containers copied from one container share it.
class FixtureFile {
public:
    explicit FixtureFile(const std::filesystem::path& path)
        : in_(path, std::ios::binary), size_(std::filesystem::file_size(path)) {}
    std::uint64_t size() const { return size_; }
    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) {
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(destination), static_cast<std::streamsize>(length));
        if (static_cast<std::uint64_t>(in_.gcount()) != length) throw std::runtime_error("short fixture read");
    }

private:
    std::ifstream in_;
    std::uint64_t size_;
};

struct ApfsTestContainer {
    std::shared_ptr<FixtureFile> file;
    std::map<std::uint64_t, std::vector<std::uint8_t>> blocks;  // the blocks touched, as edited
    std::uint64_t length = 0;                                   // bytes of the image (a cut copy is shorter)
    std::filesystem::path folder;
    std::string name;
    std::uint64_t blockSize = 4096;

    std::uint64_t size() const { return length; }
    // The container cut to its first `bytes` bytes.
    ApfsTestContainer truncated(std::uint64_t bytes) const {
        ApfsTestContainer cut = *this;
        cut.length = bytes;
        return cut;
    }
    // Block `n`, copied into the overlay on first use so that it may be edited.
    std::uint8_t* block(std::uint64_t n) {
        auto found = blocks.find(n);
        if (found == blocks.end()) {
            std::vector<std::uint8_t> bytes(blockSize);
            file->read(n * blockSize, bytes.data(), blockSize);
            found = blocks.emplace(n, std::move(bytes)).first;
        }
        return found->second.data();
    }
    // `length` bytes from `offset` of the image as edited.
    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t count) const {
        while (count > 0) {
            const std::uint64_t n = offset / blockSize;
            const std::uint64_t within = offset % blockSize;
            const std::uint64_t take = std::min(count, blockSize - within);
            if (const auto found = blocks.find(n); found != blocks.end()) {
                std::copy_n(found->second.data() + within, take, destination);
            } else {
                file->read(offset, destination, take);
            }
            offset += take;
            destination += take;
            count -= take;
        }
    }
    std::uint64_t le64(std::uint64_t n, std::size_t at) { return core::loadLe64(block(n) + at); }
    std::uint32_t le32(std::uint64_t n, std::size_t at) { return core::loadLe32(block(n) + at); }
    void reseal(std::uint64_t n) { core::storeLe64(block(n), fs::apfs::fletcher64(block(n), blockSize)); }
    void set64(std::uint64_t n, std::size_t at, std::uint64_t value) {
        core::storeLe64(block(n) + at, value);
        reseal(n);
    }
    void set32(std::uint64_t n, std::size_t at, std::uint32_t value) {
        core::storeLe32(block(n) + at, value);
        reseal(n);
    }
    void set16(std::uint64_t n, std::size_t at, std::uint16_t value) {
        core::storeLe16(block(n) + at, value);
        reseal(n);
    }
    void copyBlock(std::uint64_t from, std::uint64_t to) { std::copy_n(block(from), blockSize, block(to)); }

    // Where mkapfs put things, read the way the on-disk format lays them out.
    std::uint64_t descriptorFirst() { return le64(0, 112); }
    std::uint64_t containerMapRoot() { return le64(le64(0, 160), 48); }
    // The block address in value `index` of a fixed-size object-map leaf root.
    std::uint64_t leafAddress(std::uint64_t node, std::uint32_t index) {
        const std::uint16_t v = core::loadLe16(block(node) + 56 + core::loadLe16(block(node) + 40) + 4 * index + 2);
        return core::loadLe64(block(node) + blockSize - 40 - v + 8);
    }
    std::uint64_t volumeSuperblock() { return leafAddress(containerMapRoot(), 0); }
    std::uint64_t volumeMapRoot() { return le64(le64(volumeSuperblock(), 128), 48); }
    std::uint64_t fsRoot() { return leafAddress(volumeMapRoot(), 0); }

    // Writes `node` afresh as a fixed-size object-map leaf root holding `entries` in order:
    // key (id, xid), value (flags, size, address).
    struct MapEntry {
        std::uint64_t id, xid;
        std::uint32_t flags, size;
        std::uint64_t address;
    };
    void writeMapLeaf(std::uint64_t node, const std::vector<MapEntry>& entries) {
        std::uint8_t* b = block(node);
        const std::uint16_t tableLength = core::loadLe16(b + 42);
        const std::size_t keyStart = 56 + core::loadLe16(b + 40) + tableLength;
        const std::size_t valueEnd = blockSize - 40;
        core::storeLe32(b + 36, static_cast<std::uint32_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            core::storeLe16(b + 56 + core::loadLe16(b + 40) + 4 * i, static_cast<std::uint16_t>(16 * i));
            core::storeLe16(b + 56 + core::loadLe16(b + 40) + 4 * i + 2, static_cast<std::uint16_t>(16 * (i + 1)));
            core::storeLe64(b + keyStart + 16 * i, entries[i].id);
            core::storeLe64(b + keyStart + 16 * i + 8, entries[i].xid);
            std::uint8_t* value = b + valueEnd - 16 * (i + 1);
            core::storeLe32(value, entries[i].flags);
            core::storeLe32(value + 4, entries[i].size);
            core::storeLe64(value + 8, entries[i].address);
        }
        reseal(node);
    }
};

// A container as an image source; it counts the calls of read.
class ApfsTestImage final : public image::ImageSource {
public:
    explicit ApfsTestImage(ApfsTestContainer container, std::vector<sources::BadRegion> unreadable = {})
        : ImageSource(container.size(), std::move(unreadable)), container_(std::move(container)) {}
    void read(std::uint64_t offset, std::uint8_t* destination, std::uint64_t length) override {
        ++readCalls;
        container_.read(offset, destination, length);
    }
    std::uint64_t readCalls = 0;

private:
    ApfsTestContainer container_;
};

// The container with the reader on it, kept together so the reader's image outlives it.
struct OpenedApfs {
    ApfsTestImage image;
    fs::apfs::ApfsReader reader;
    explicit OpenedApfs(ApfsTestContainer container, std::vector<sources::BadRegion> unreadable = {})
        : image(std::move(container), std::move(unreadable)), reader(image, {1, 0, image.size(), "APFS"}) {}
};

}  // namespace ovl::test

// Fixture container `name` (without ".img") into `var`; skips the test when the fixtures cannot
// be made on this machine.
#define OVL_APFS_CONTAINER_OR_SKIP(var, name)                                                    \
    if (const std::string reason = ::ovl::test::apfsFixtureSkipReason(); !reason.empty()) {      \
        GTEST_SKIP() << reason;                                                                  \
    }                                                                                            \
    std::string problem_##var;                                                                   \
    const std::filesystem::path folder_##var = ::ovl::test::apfsFixtureFolder(problem_##var);    \
    ASSERT_EQ(problem_##var, "");                                                                \
    ::ovl::test::ApfsTestContainer var{                                                          \
        std::make_shared<::ovl::test::FixtureFile>(folder_##var / (std::string(name) + ".img")), \
        {},                                                                                      \
        0,                                                                                       \
        folder_##var,                                                                            \
        name};                                                                                   \
    var.length = var.file->size()
