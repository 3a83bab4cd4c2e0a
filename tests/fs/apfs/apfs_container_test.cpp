// Opening APFS containers made by mkapfs (and the fixture builder's second volume): the probe,
// the refusals of block 0, the choice of a checkpoint and the volumes with their open errors.
#include <gtest/gtest.h>

#include <fstream>

#include "fs/apfs/apfs_reader.h"
#include "fs/apfs/apfs_test_container.h"
#include "test_support/error_text.h"

namespace ovl::fs::apfs {
namespace {

using test::ApfsTestContainer;
using test::ApfsTestImage;
using test::errorOf;
using test::OpenedApfs;

// Opens APFS containers, intact or edited, and checks what the probe, the reader's constructor and
// the top-level listing make of them. Faults in block 0 must stop the constructor, a damaged newer
// checkpoint must give way to the older one, and a faulty volume must still be listed with its
// reason. Tests copy a container, edit the copy and only then open it. Raw writes through block()
// leave the old checksum in place, so an edit meant to reach a later check uses the set functions
// or calls reseal. This note is the full browse text when a checkpoint was used.
constexpr const char* kNote = "Each top-level folder is one APFS volume of the container; snapshots are not shown.";

// Constructs a reader over the whole image as volume 1 at offset 0 and returns the error text.
// Nothing is listed or resolved, so only faults that the constructor itself reports can show up
// here.
std::string openError(const ApfsTestContainer& container) {
    ApfsTestImage image(container);
    return errorOf([&] { ApfsReader reader(image, {1, 0, image.size(), "APFS"}); });
}

// A file that cannot be opened gives an empty list, which then fails the comparison with the
// expected volume names.
std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ApfsContainer, AMkapfsContainerShowsItsVolumeAsTheOnlyTopLevelFolder) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    ASSERT_EQ(lines(c.folder / "apfs1.volumes"), std::vector<std::string>{"Data"});
    OpenedApfs opened(c);
    ApfsReader& r = opened.reader;
    EXPECT_EQ(probeApfs(fs::VolumeSource(opened.image, 0, c.size(), kOutsideVolume)), "APFS");
    EXPECT_EQ(r.filesystemName(), "APFS");
    EXPECT_EQ(r.browseNote(), kNote);
    EXPECT_FALSE(r.usedBlockZero());
    EXPECT_EQ(r.blockSize(), 4096u);
    // The container fills its image, so the block count equals the image size divided by the block
    // size.
    EXPECT_EQ(r.blockCount(), c.size() / 4096);
    const fs::ImageFile root = r.resolve("/");
    // The folder above the volumes has an identity of its own, which belongs to no volume;
    // volumeFor refuses it below.
    EXPECT_EQ(root.identity, kContainerRootIdentity);
    const std::vector<fs::ImageFile> top = r.list(root);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].path, "Data");
    EXPECT_TRUE(top[0].directory);
    // An identity holds the volume slot in its top 8 bits and the inode number below them. Slot 0
    // with root folder 2 therefore gives plain 2.
    EXPECT_EQ(top[0].identity, 2u);
    EXPECT_EQ(top[0].unsupportedReason, "");
    EXPECT_GT(top[0].modifiedUnix, 1600000000);  // the root folder's time, from mkapfs's clock
    EXPECT_EQ(r.resolve("Data"), top[0]);
    // A folder has a layout, but one without segments.
    EXPECT_TRUE(r.layout(top[0]).segments.empty());
    // Volume names are matched by exact spelling, so "data" does not find "Data".
    EXPECT_EQ(errorOf([&] { r.resolve("data"); }), "APFS path not found; use the spelling returned by browse: data");
    EXPECT_EQ(errorOf([&] { r.volumeFor(kContainerRootIdentity); }), "APFS entry refers to an unknown volume");
    // Slot 5 does not exist in a container with one volume, even though inode 2 would be valid in
    // slot 0.
    EXPECT_EQ(errorOf([&] { r.volumeFor((std::uint64_t{5} << 56) | 2); }), "APFS entry refers to an unknown volume");
    // The second half of the result is the inode number without its slot bits.
    EXPECT_EQ(r.volumeFor(2).second, 2u);
}

TEST(ApfsContainer, VolumesSharingANameAreToldApartByTheirSlot) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs2");
    ASSERT_EQ(lines(c.folder / "apfs2.volumes"), (std::vector<std::string>{"Data", "Data"}));
    OpenedApfs opened(c);
    const std::vector<fs::ImageFile> top = opened.reader.list(opened.reader.resolve(""));
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].path, "Data (volume 0)");
    EXPECT_EQ(top[1].path, "Data (volume 1)");
    // Slot 1 in the top byte and root folder 2 below it, so the two root folders stay distinct
    // although both have inode number 2.
    EXPECT_EQ(top[1].identity, (std::uint64_t{1} << 56) | 2);
    // The joined text is empty only if both reasons are, so both volumes opened.
    EXPECT_EQ(top[0].unsupportedReason + top[1].unsupportedReason, "");
    EXPECT_EQ(opened.reader.resolve("Data (volume 1)"), top[1]);
}

TEST(ApfsContainer, Block0RefusalsNameTheirFault) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    struct Case {
        const char* what;
        // Byte offset of the edited field within block 0; width is the field's size in bits and
        // picks the setter.
        std::size_t at;
        int width;
        std::uint64_t value;
        const char* message;
    };
    // Many values sit just past a limit: 101 slots where 100 is the maximum, or 0 where at least
    // one is needed. The tree cases set the top bit of the area's block count, which marks a tree
    // in place of a contiguous area: 0x80000040 is that bit plus 64 blocks. Every case expects the
    // message of its own field and not a checksum mismatch, so the setters have to leave block 0
    // with a valid checksum.
    const Case cases[] = {
        {"block size 2048", 36, 32, 2048, "APFS block size is not supported"},
        {"block size 131072", 36, 32, 131072, "APFS block size is not supported"},
        {"block size not a power of two", 36, 32, 12288, "APFS block size is not supported"},
        {"no blocks", 40, 64, 0, "APFS block count exceeds the volume"},
        {"more blocks than the volume", 40, 64, 32769, "APFS block count exceeds the volume"},
        {"object id", 8, 64, 2, "APFS block 0 is not a container superblock"},
        {"object type", 24, 16, 13, "APFS block 0 is not a container superblock"},
        {"no volume slots", 180, 32, 0, "APFS container superblock has an invalid volume array"},
        {"101 volume slots", 180, 32, 101, "APFS container superblock has an invalid volume array"},
        {"Fusion", 64, 64, 0x100, "APFS Fusion containers span two devices and are not supported"},
        {"descriptor tree", 104, 32, 0x80000040, "APFS checkpoint descriptor trees are not supported"},
        {"data area tree", 108, 32, 0x80001710, "APFS checkpoint descriptor trees are not supported"},
        {"descriptor area past the end", 112, 64, 32767, "APFS checkpoint areas lie outside the container"},
        {"no data area", 108, 32, 0, "APFS checkpoint areas lie outside the container"},
    };
    for (const Case& k : cases) {
        // A fresh copy for each case keeps one fault from hiding the next.
        ApfsTestContainer edited = c;
        if (k.width == 64) edited.set64(0, k.at, k.value);
        if (k.width == 32) edited.set32(0, k.at, static_cast<std::uint32_t>(k.value));
        if (k.width == 16) edited.set16(0, k.at, static_cast<std::uint16_t>(k.value));
        EXPECT_EQ(openError(edited), k.message) << k.what;
    }
    // Refusals that the probe shares: it answers nothing rather than failing.
    for (const std::uint32_t size : {2048u, 131072u}) {
        ApfsTestContainer edited = c;
        edited.set32(0, 36, size);
        ApfsTestImage image(edited);
        EXPECT_EQ(probeApfs(fs::VolumeSource(image, 0, edited.size(), kOutsideVolume)), "") << size;
    }
    ApfsTestContainer edited = c;
    // The checksum is stale after this raw write too, yet the missing magic is what gets reported,
    // so the magic is checked before the checksum.
    edited.block(0)[32] = 'X';
    EXPECT_EQ(openError(edited), "APFS container magic is missing");
    edited = c;
    // With the magic intact, the same kind of raw write now reaches the checksum check.
    edited.block(0)[200] ^= 1;
    EXPECT_EQ(openError(edited), "APFS container superblock checksum mismatch");
    // One byte less than the 4096 of block 0.
    EXPECT_EQ(openError(c.truncated(4095)), "APFS volume is too small for a container superblock");

    // A volume of one block holding only block 0 whose block count is 1 is APFS to the probe.
    edited = c;
    // The count has to shrink along with the image, or the probe would refuse a container larger
    // than its volume.
    edited.set64(0, 40, 1);
    ApfsTestImage one(edited.truncated(4096));
    // Only block 0 is present here, so the probe's answer cannot depend on the checkpoint areas.
    EXPECT_EQ(probeApfs(fs::VolumeSource(one, 0, 4096, kOutsideVolume)), "APFS");
    EXPECT_EQ(probeApfs(fs::VolumeSource(one, 0, 4095, kOutsideVolume)), "");
}

// mkapfs writes one checkpoint: its map in descriptor slot 0 and its superblock in slot 1. A
// newer one is made by copying both into slots 2 and 3 with the next xid.
void addNewerCheckpoint(ApfsTestContainer& c) {
    const std::uint64_t first = c.descriptorFirst();
    // Offsets 136 and 140 hold the first descriptor slot of the checkpoint and its number of
    // slots. The copies below fit only a checkpoint that starts at slot 0 and takes two.
    ASSERT_EQ(c.le32(0, 136), 0u);
    ASSERT_EQ(c.le32(0, 140), 2u);
    c.copyBlock(first, first + 2);
    c.copyBlock(first + 1, first + 3);
    // A checkpoint map's object id is its own block number, so the copy needs a new one. The
    // superblock's id does not depend on its place and stays.
    c.set64(first + 2, 8, first + 2);
    c.set64(first + 2, 16, 2);
    // Map and superblock must carry the same xid; a map with another xid makes the checkpoint
    // invalid, as a damage case below shows.
    c.set64(first + 3, 16, 2);
    // Points the new superblock at slot 2, where its map now lies. The slot count of 2 comes along
    // with the copy.
    c.set32(first + 3, 136, 2);
}

TEST(ApfsContainer, TheNewestCompleteCheckpointIsChosen) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    ApfsTestContainer newer = c;
    addNewerCheckpoint(newer);
    {
        OpenedApfs opened(newer);
        EXPECT_EQ(opened.reader.checkpointXid(), 2u);
        // Maps are reported by block number, and only those of the chosen checkpoint.
        EXPECT_EQ(opened.reader.checkpointMaps(), std::vector<std::uint64_t>{c.descriptorFirst() + 2});
        EXPECT_EQ(opened.reader.browseNote(), kNote);
    }
    const std::uint64_t first = c.descriptorFirst();
    struct Damage {
        const char* what;
        std::function<void(ApfsTestContainer&)> edit;
    };
    // Each edit spoils one thing in the newer pair, slots 2 and 3, and leaves the older pair
    // alone. The checksum cases are raw writes; the others use setters, so that the xid, the
    // last-map flag or the range is what rejects the checkpoint. A slot count of 65 is one more
    // than the 64 slots of the area.
    const Damage damages[] = {
        {"map checksum", [&](ApfsTestContainer& e) { e.block(first + 2)[100] ^= 1; }},
        {"map of another xid", [&](ApfsTestContainer& e) { e.set64(first + 2, 16, 1); }},
        {"map not marked last", [&](ApfsTestContainer& e) { e.set32(first + 2, 32, 0); }},
        {"superblock checksum", [&](ApfsTestContainer& e) { e.block(first + 3)[300] ^= 1; }},
        {"slot count past the area", [&](ApfsTestContainer& e) { e.set32(first + 3, 140, 65); }},
        {"data area outside the container", [&](ApfsTestContainer& e) { e.set64(first + 3, 120, 40000); }},
    };
    for (const Damage& d : damages) {
        ApfsTestContainer edited = newer;
        d.edit(edited);
        OpenedApfs opened(edited);
        // Falling back to xid 1 is silent: the note stays the plain one and the volume still
        // opens.
        EXPECT_EQ(opened.reader.checkpointXid(), 1u) << d.what;
        EXPECT_EQ(opened.reader.checkpointMaps(), std::vector<std::uint64_t>{first}) << d.what;
        EXPECT_EQ(opened.reader.browseNote(), kNote) << d.what;
        EXPECT_EQ(opened.reader.list(opened.reader.resolve(""))[0].unsupportedReason, "") << d.what;
    }
}

TEST(ApfsContainer, WithoutAValidCheckpointBlock0IsUsedAndSaysSo) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    // Breaks the checksums of the only map, in slot 0, and the only superblock, in slot 1, which
    // leaves block 0 as the last source.
    for (std::uint64_t slot = 0; slot < 2; ++slot) c.block(c.descriptorFirst() + slot)[64] ^= 1;
    OpenedApfs opened(c);
    EXPECT_TRUE(opened.reader.usedBlockZero());
    EXPECT_EQ(opened.reader.browseNote(),
              std::string("Using the superblock copy at block 0; the checkpoint area did not validate. ") + kNote);
    EXPECT_EQ(opened.reader.list(opened.reader.resolve(""))[0].path, "Data");
    // The second call must fail like the first; a failed attempt may not leave an empty result
    // behind that passes for an answer.
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(errorOf([&] { opened.reader.allocatedRanges(); }),
                  "APFS checkpoint area did not validate; the allocation map is unavailable");
    }
    EXPECT_FALSE(opened.reader.hasAllocationMap());
}

TEST(ApfsContainer, AVolumeThatCannotBeReadIsListedWithItsReason) {
    OVL_APFS_CONTAINER_OR_SKIP(c, "apfs1");
    // Block number of the volume's superblock. The offsets edited below are relative to it, except
    // in the two map leaf cases and the one on the volume's object map.
    const std::uint64_t vsb = c.volumeSuperblock();
    // Offset 128 of the volume superblock gives the block of the volume's object map, whose flags
    // the encryption transition case changes.
    const std::uint64_t volumeMap = c.le64(vsb, 128);
    struct Case {
        const char* what;
        std::function<void(ApfsTestContainer&)> edit;
        // The name on disk is kept when the superblock can be read and its name is usable;
        // otherwise the folder is called after its slot, "volume 0".
        const char* name;
        const char* reason;
    };
    // Offset 56 holds the incompatible feature bits. 0x30 sets sealed (0x20) and restoring (0x10)
    // together, and the sealed message has to win; 0x10 alone gives the restore message. Clearing
    // the flags at 264 removes the bit that marks a volume as unencrypted.
    const Case cases[] = {
        {"encrypted", [&](ApfsTestContainer& e) { e.set64(vsb, 264, 0); }, "Data", "APFS encrypted volume; not opened"},
        {"sealed and restoring", [&](ApfsTestContainer& e) { e.set64(vsb, 56, 0x30); }, "Data",
         "APFS sealed system volumes use hashed B-trees that this reader does not read"},
        {"restoring", [&](ApfsTestContainer& e) { e.set64(vsb, 56, 0x10); }, "Data",
         "APFS volume with an incomplete restore is not opened"},
        {"secondary root", [&](ApfsTestContainer& e) { e.set64(vsb, 56, 0x101); }, "Data",
         "APFS volume with a secondary file-system root is not supported"},
        {"unknown feature", [&](ApfsTestContainer& e) { e.set64(vsb, 56, 0x201); }, "Data",
         "APFS volume uses unknown incompatible features"},
        {"empty name", [&](ApfsTestContainer& e) { e.set16(vsb, 704, 0); }, "volume 0", "unrepresentable APFS name"},
        {"unterminated name",
         [&](ApfsTestContainer& e) {
             // Fills the whole 256-byte name field, so no terminating zero remains inside it.
             std::fill_n(e.block(vsb) + 704, 256, 'a');
             // Without a new checksum this case would end in the checksum message before the name
             // was looked at.
             e.reseal(vsb);
         },
         "volume 0", "APFS volume name is not terminated"},
        {"magic", [&](ApfsTestContainer& e) { e.set32(vsb, 32, 0); }, "volume 0",
         "APFS volume superblock magic is missing"},
        {"bad checksum", [&](ApfsTestContainer& e) { e.block(vsb)[1000] ^= 1; }, "volume 0",
         "APFS object checksum mismatch"},
        {"encryption in transition", [&](ApfsTestContainer& e) { e.set32(volumeMap, 32, 0x4); }, "Data",
         "APFS volume encryption state is in transition; not opened"},
        {"root tree mapped outside the container",
         [&](ApfsTestContainer& e) {
             // The entry gives object id, xid, flags, size and block. The id is that of the root
             // tree, read at offset 136, and block 1048576 lies past the container.
             e.writeMapLeaf(e.volumeMapRoot(), {{e.le64(vsb, 136), 1, 0, 4096, 1u << 20}});
         },
         "Data", "APFS object lies outside its container"},
        {"volume mapped with the wrong size",
         [&](ApfsTestContainer& e) {
             // The id is the first entry of the volume array in block 0 and the block is still the
             // right one; only the size, 8192 instead of 4096, is wrong.
             e.writeMapLeaf(e.containerMapRoot(), {{c.le64(0, 184), 1, 0, 8192, vsb}});
         },
         "volume 0", "APFS volume superblock has an unexpected size"},
    };
    for (const Case& k : cases) {
        ApfsTestContainer edited = c;
        k.edit(edited);
        // Opening has to succeed in every case, because a volume's fault belongs to that volume
        // and not to the container.
        OpenedApfs opened(edited);
        const std::vector<fs::ImageFile> top = opened.reader.list(opened.reader.resolve(""));
        ASSERT_EQ(top.size(), 1u) << k.what;
        EXPECT_EQ(top[0].path, k.name) << k.what;
        EXPECT_EQ(top[0].unsupportedReason, k.reason) << k.what;
        // Using the listed folder repeats the reason given in the listing, both through list and
        // through volumeFor.
        EXPECT_EQ(errorOf([&] { opened.reader.list(top[0]); }), k.reason) << k.what;
        EXPECT_EQ(errorOf([&] { opened.reader.volumeFor(top[0].identity); }), k.reason) << k.what;
    }
}

}  // namespace
}  // namespace ovl::fs::apfs
