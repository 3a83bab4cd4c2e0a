// A small HFS+ or HFSX volume written straight into its structures (4 KiB blocks, 4 KiB B-tree
// nodes), so that a test builds exactly the catalog records, forks, overflow records and bitmap
// bits it needs, can have fshfsinfo or 7zz read the sound ones, and then damages them. The
// catalog's leaf records are kept in key order with their thread records and, past one leaf, an
// index node above the leaves, as the volume format's own writers lay them out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/byte_order.h"

namespace ovl::test {

// Recognisable file content: no two blocks of a file alike, different per seed.
inline std::vector<std::uint8_t> hfsTestPattern(std::size_t length, unsigned seed) {
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) >> 3);
    return out;
}

struct HfsTestExtent {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
};

struct HfsTestEntry {
    std::uint32_t id = 0;
    std::uint32_t parent = 2;
    std::u16string name;
    bool folder = false;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> resource;
    // Explicit extents of the data fork (in file order); empty: one contiguous run is allocated.
    std::vector<HfsTestExtent> dataExtents;
    std::uint16_t mode = 0;      // 0: 0100644 for files, 040755 for folders
    std::uint32_t fileType = 0;  // Finder type ("hlnk" for a hard link)
    std::uint32_t fileCreator = 0;
    std::uint32_t linkTarget = 0;  // the inode number a hard link's record carries
    std::uint8_t ownerFlags = 0;
    std::uint32_t modified = 3600;
};

class HfsTestVolume {
public:
    static constexpr std::uint32_t kBlockSize = 4096;
    static constexpr std::uint32_t kNodeSize = 4096;
    static constexpr std::uint32_t kBitmapBlock = 1;
    static constexpr std::uint32_t kExtentsBlock = 2;  // 2 nodes: header and one leaf
    static constexpr std::uint32_t kCatalogBlock = 4;
    static constexpr std::uint32_t kCatalogNodes = 64;
    static constexpr std::uint32_t kFirstDataBlock = 72;

    explicit HfsTestVolume(std::uint32_t blocks = 256, bool caseSensitive = false)
        : totalBlocks(blocks), hfsx(caseSensitive) {}

    std::uint32_t totalBlocks;
    bool hfsx;
    std::vector<HfsTestEntry> entries;
    std::uint32_t volumeModified = 0;

    HfsTestEntry& folder(std::uint32_t id, std::uint32_t parent, const std::u16string& name) {
        HfsTestEntry e;
        e.id = id;
        e.parent = parent;
        e.name = name;
        e.folder = true;
        entries.push_back(e);
        return entries.back();
    }
    HfsTestEntry& file(std::uint32_t id, std::uint32_t parent, const std::u16string& name,
                       std::vector<std::uint8_t> data, std::vector<std::uint8_t> resource = {}) {
        HfsTestEntry e;
        e.id = id;
        e.parent = parent;
        e.name = name;
        e.data = std::move(data);
        e.resource = std::move(resource);
        entries.push_back(e);
        return entries.back();
    }

    // The volume's bytes; `blocks` then tells where each entry's forks were placed.
    std::vector<std::uint8_t> build() {
        bytes.assign(std::size_t{totalBlocks} * kBlockSize, 0);
        bitmap.assign(totalBlocks, false);
        for (std::uint32_t b = 0; b < kFirstDataBlock; ++b) bitmap[b] = true;
        bitmap[totalBlocks - 1] = true;  // the alternate header
        nextFree = kFirstDataBlock;
        overflowRecords.clear();
        std::vector<std::vector<std::uint8_t>> records;
        records.push_back(threadRecord(2, 1, u"root", true));
        records.push_back(catalogRecord(rootEntry()));
        for (const HfsTestEntry& e : entries) {
            records.push_back(catalogRecord(e));
            records.push_back(threadRecord(e.id, e.parent, e.name, e.folder));
        }
        std::sort(records.begin(), records.end(), [this](const auto& a, const auto& b) { return keyLess(a, b); });
        writeTree(kCatalogBlock, kCatalogNodes, records, 516, true);
        std::sort(overflowRecords.begin(), overflowRecords.end());
        writeTree(kExtentsBlock, 2, overflowRecords, 10, false);
        for (std::uint32_t b = 0; b < totalBlocks; ++b) {
            if (bitmap[b]) bytes[kBitmapBlock * kBlockSize + b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
        }
        writeHeader();
        return bytes;
    }

    // The volume inside an HFS wrapper whose allocation area starts at sector 8, the embedded
    // volume at its block 1 (4 KiB blocks): the embedded volume starts at byte 8192.
    static std::vector<std::uint8_t> wrap(const std::vector<std::uint8_t>& embedded) {
        std::vector<std::uint8_t> out(8192 + embedded.size(), 0);
        std::uint8_t* m = out.data() + 1024;
        core::storeBe16(m, 0x4244);
        core::storeBe16(m + 14, 3);  // bitmap sector
        const auto blocks = static_cast<std::uint16_t>(1 + embedded.size() / kBlockSize);
        core::storeBe16(m + 18, blocks);
        core::storeBe32(m + 20, kBlockSize);
        core::storeBe16(m + 28, 8);
        core::storeBe16(m + 124, 0x482B);
        core::storeBe16(m + 126, 1);
        core::storeBe16(m + 128, static_cast<std::uint16_t>(embedded.size() / kBlockSize));
        std::copy(embedded.begin(), embedded.end(), out.begin() + 8192);
        return out;
    }

    std::vector<std::uint8_t> bytes;
    std::vector<bool> bitmap;
    std::map<std::uint32_t, std::vector<HfsTestExtent>> dataBlocks;  // placed data extents by id

    void setAllocated(std::uint32_t block, bool allocated) {
        std::uint8_t& byte = bytes[kBitmapBlock * kBlockSize + block / 8];
        const auto bit = static_cast<std::uint8_t>(0x80 >> (block % 8));
        byte = allocated ? byte | bit : byte & ~bit;
    }
    // The byte offset of catalog node `n` and of the catalog's header record fields.
    static std::size_t catalogNode(std::uint32_t n) { return std::size_t{kCatalogBlock} * kBlockSize + n * kNodeSize; }
    static std::size_t extentsNode(std::uint32_t n) { return std::size_t{kExtentsBlock} * kBlockSize + n * kNodeSize; }
    std::uint32_t catalogLeafCount = 0;  // leaves written (nodes 1..count); node count+1 is the index node

private:
    std::uint32_t nextFree = kFirstDataBlock;
    std::vector<std::vector<std::uint8_t>> overflowRecords;

    static HfsTestEntry rootEntry() {
        HfsTestEntry root;
        root.id = 2;
        root.parent = 1;
        root.name = u"root";
        root.folder = true;
        return root;
    }

    static void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
        v.push_back(static_cast<std::uint8_t>(x >> 8));
        v.push_back(static_cast<std::uint8_t>(x));
    }
    static void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
        put16(v, static_cast<std::uint16_t>(x >> 16));
        put16(v, static_cast<std::uint16_t>(x));
    }
    static std::vector<std::uint8_t> key(std::uint32_t parent, const std::u16string& name) {
        std::vector<std::uint8_t> k;
        put16(k, static_cast<std::uint16_t>(6 + 2 * name.size()));
        put32(k, parent);
        put16(k, static_cast<std::uint16_t>(name.size()));
        for (const char16_t c : name) put16(k, c);
        return k;
    }
    static char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
    bool keyLess(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
        const std::uint32_t pa = core::loadBe32(&a[2]);
        const std::uint32_t pb = core::loadBe32(&b[2]);
        if (pa != pb) return pa < pb;
        const std::size_t la = core::loadBe16(&a[6]);
        const std::size_t lb = core::loadBe16(&b[6]);
        for (std::size_t i = 0; i < std::min(la, lb); ++i) {
            char16_t x = static_cast<char16_t>(core::loadBe16(&a[8 + 2 * i]));
            char16_t y = static_cast<char16_t>(core::loadBe16(&b[8 + 2 * i]));
            if (!hfsx) x = fold(x), y = fold(y);
            if (x != y) return x < y;
        }
        return la < lb;
    }

    std::vector<HfsTestExtent> allocate(std::size_t length) {
        const auto count = static_cast<std::uint32_t>((length + kBlockSize - 1) / kBlockSize);
        if (count == 0) return {};
        const HfsTestExtent run{nextFree, count};
        nextFree += count;
        return {run};
    }
    void place(const std::vector<std::uint8_t>& data, const std::vector<HfsTestExtent>& extents) {
        std::size_t at = 0;
        for (const HfsTestExtent& e : extents) {
            for (std::uint32_t b = 0; b < e.count; ++b) {
                bitmap[e.start + b] = true;
                const std::size_t n = std::min<std::size_t>(kBlockSize, data.size() > at ? data.size() - at : 0);
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n,
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::size_t{e.start + b} * kBlockSize));
                at += n;
            }
        }
    }
    // 80 bytes of fork data; extents past the eighth go to the overflow tree.
    void forkData(std::uint8_t* out, std::uint32_t id, bool resource, std::uint64_t size,
                  const std::vector<HfsTestExtent>& extents) {
        std::uint32_t blocks = 0;
        for (const HfsTestExtent& e : extents) blocks += e.count;
        core::storeBe64(out, size);
        core::storeBe32(out + 12, blocks);
        std::uint32_t done = 0;
        for (std::size_t i = 0; i < extents.size(); ++i) {
            if (i < 8) {
                core::storeBe32(out + 16 + 8 * i, extents[i].start);
                core::storeBe32(out + 20 + 8 * i, extents[i].count);
            } else if ((i - 8) % 8 == 0) {
                std::vector<std::uint8_t> r(76, 0);
                core::storeBe16(&r[0], 10);
                r[2] = resource ? 0xFF : 0;
                core::storeBe32(&r[4], id);
                core::storeBe32(&r[8], done);
                for (std::size_t j = 0; j < 8 && i + j < extents.size(); ++j) {
                    core::storeBe32(&r[12 + 8 * j], extents[i + j].start);
                    core::storeBe32(&r[16 + 8 * j], extents[i + j].count);
                }
                overflowRecords.push_back(r);
            }
            done += extents[i].count;
        }
    }
    std::vector<std::uint8_t> catalogRecord(const HfsTestEntry& e) {
        std::vector<std::uint8_t> r = key(e.parent, e.name);
        const std::size_t d = r.size();
        r.resize(d + (e.folder ? 88 : 248), 0);
        std::uint8_t* p = &r[d];
        core::storeBe16(p, e.folder ? 1 : 2);
        core::storeBe32(p + 8, e.id);
        core::storeBe32(p + 12, e.modified);
        core::storeBe32(p + 16, e.modified);
        core::storeBe32(p + 20, e.modified);
        core::storeBe32(p + 24, e.modified);
        p[41] = e.ownerFlags;
        core::storeBe16(p + 42, e.mode != 0 ? e.mode : (e.folder ? 040755 : 0100644));
        if (e.linkTarget != 0) core::storeBe32(p + 44, e.linkTarget);
        if (e.folder) {
            std::uint32_t valence = 0;
            for (const HfsTestEntry& c : entries) valence += c.parent == e.id ? 1 : 0;
            core::storeBe32(p + 4, valence);
            return r;
        }
        core::storeBe32(p + 48, e.fileType);
        core::storeBe32(p + 52, e.fileCreator);
        std::vector<HfsTestExtent> data = e.dataExtents.empty() ? allocate(e.data.size()) : e.dataExtents;
        const std::vector<HfsTestExtent> resource = allocate(e.resource.size());
        place(e.data, data);
        place(e.resource, resource);
        dataBlocks[e.id] = data;
        forkData(p + 88, e.id, false, e.data.size(), data);
        forkData(p + 168, e.id, true, e.resource.size(), resource);
        return r;
    }
    static std::vector<std::uint8_t> threadRecord(std::uint32_t id, std::uint32_t parent, const std::u16string& name,
                                                  bool folder) {
        std::vector<std::uint8_t> r = key(id, u"");
        put16(r, folder ? 3 : 4);
        put16(r, 0);
        put32(r, parent);
        put16(r, static_cast<std::uint16_t>(name.size()));
        for (const char16_t c : name) put16(r, c);
        return r;
    }

    // Node `n` of a tree at `block`: descriptor, records from offset 14, offsets from the end.
    void writeNode(std::size_t at, std::uint32_t forward, std::uint32_t backward, std::uint8_t kind,
                   std::uint8_t height, const std::vector<std::vector<std::uint8_t>>& records) {
        std::uint8_t* node = &bytes[at];
        core::storeBe32(node, forward);
        core::storeBe32(node + 4, backward);
        node[8] = kind;
        node[9] = height;
        core::storeBe16(node + 10, static_cast<std::uint16_t>(records.size()));
        std::size_t offset = 14;
        for (std::size_t i = 0; i < records.size(); ++i) {
            core::storeBe16(node + kNodeSize - 2 * (i + 1), static_cast<std::uint16_t>(offset));
            std::copy(records[i].begin(), records[i].end(), node + offset);
            offset += records[i].size();
        }
        core::storeBe16(node + kNodeSize - 2 * (records.size() + 1), static_cast<std::uint16_t>(offset));
    }
    void writeTree(std::uint32_t block, std::uint32_t nodes, const std::vector<std::vector<std::uint8_t>>& records,
                   std::uint16_t maxKey, bool catalog) {
        const std::size_t base = std::size_t{block} * kBlockSize;
        std::vector<std::vector<std::vector<std::uint8_t>>> leaves;
        std::size_t used = kNodeSize;
        for (const auto& r : records) {
            if (leaves.empty() || used + r.size() + 2 > kNodeSize - 16) {
                leaves.emplace_back();
                used = 14;
            }
            leaves.back().push_back(r);
            used += r.size() + 2;
        }
        const auto leafCount = static_cast<std::uint32_t>(leaves.size());
        for (std::uint32_t i = 0; i < leafCount; ++i) {
            writeNode(base + (i + 1) * kNodeSize, i + 1 < leafCount ? i + 2 : 0, i, 0xFF, 1, leaves[i]);
        }
        std::uint32_t root = leafCount == 0 ? 0 : 1;
        std::uint16_t depth = leafCount == 0 ? 0 : 1;
        if (leafCount > 1) {
            std::vector<std::vector<std::uint8_t>> index;
            for (std::uint32_t i = 0; i < leafCount; ++i) {
                const auto& first = leaves[i].front();
                std::vector<std::uint8_t> r(first.begin(), first.begin() + core::loadBe16(first.data()) + 2);
                put32(r, i + 1);
                index.push_back(r);
            }
            root = leafCount + 1;
            depth = 2;
            writeNode(base + root * kNodeSize, 0, 0, 0, 2, index);
        }
        if (catalog) catalogLeafCount = leafCount;
        const std::uint32_t usedNodes = leafCount + 1 + (leafCount > 1 ? 1 : 0);
        std::vector<std::uint8_t> header(106, 0);
        core::storeBe16(&header[0], depth);
        core::storeBe32(&header[2], root);
        core::storeBe32(&header[6], static_cast<std::uint32_t>(records.size()));
        core::storeBe32(&header[10], leafCount == 0 ? 0 : 1);
        core::storeBe32(&header[14], leafCount);
        core::storeBe16(&header[18], kNodeSize);
        core::storeBe16(&header[20], maxKey);
        core::storeBe32(&header[22], nodes);
        core::storeBe32(&header[26], nodes - usedNodes);
        core::storeBe32(&header[32], kBlockSize);
        header[37] = catalog ? (hfsx ? 0xBC : 0xCF) : 0;
        core::storeBe32(&header[39], 6);  // big keys, variable index keys
        std::vector<std::uint8_t> map(kNodeSize - 256, 0);
        for (std::uint32_t n = 0; n < usedNodes; ++n) map[n / 8] |= static_cast<std::uint8_t>(0x80 >> (n % 8));
        writeNode(base, 0, 0, 1, 0, {header, std::vector<std::uint8_t>(128, 0), map});
    }

    void writeHeader() {
        std::uint8_t* h = &bytes[1024];
        core::storeBe16(h, hfsx ? 0x4858 : 0x482B);
        core::storeBe16(h + 2, hfsx ? 5 : 4);
        core::storeBe32(h + 4, 0x100);       // cleanly unmounted
        core::storeBe32(h + 8, 0x31302E30);  // "10.0"
        core::storeBe32(h + 16, volumeModified);
        std::uint32_t files = 0;
        std::uint32_t folders = 0;
        std::uint32_t nextId = 16;
        for (const HfsTestEntry& e : entries) {
            (e.folder ? folders : files) += 1;
            nextId = std::max(nextId, e.id + 1);
        }
        core::storeBe32(h + 32, files);
        core::storeBe32(h + 36, folders);
        core::storeBe32(h + 40, kBlockSize);
        core::storeBe32(h + 44, totalBlocks);
        std::uint32_t free = 0;
        for (const bool b : bitmap) free += b ? 0 : 1;
        core::storeBe32(h + 48, free);
        core::storeBe32(h + 52, nextFree);
        core::storeBe32(h + 56, kBlockSize);
        core::storeBe32(h + 60, kBlockSize);
        core::storeBe32(h + 64, nextId);
        auto meta = [&](std::size_t at, std::uint32_t start, std::uint32_t count) {
            core::storeBe64(h + at, std::uint64_t{count} * kBlockSize);
            core::storeBe32(h + at + 8, kBlockSize);
            core::storeBe32(h + at + 12, count);
            core::storeBe32(h + at + 16, start);
            core::storeBe32(h + at + 20, count);
        };
        meta(112, kBitmapBlock, 1);
        meta(192, kExtentsBlock, 2);
        meta(272, kCatalogBlock, kCatalogNodes);
        // The alternate header, 1024 bytes before the end; its last block is allocated for it.
        std::copy_n(h, 512, &bytes[bytes.size() - 1024]);
    }
};

}  // namespace ovl::test
