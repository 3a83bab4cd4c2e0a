// Loading sets from damaged files, the per-file check, and the refusals of unsafe sets.
#include <gtest/gtest.h>

#include "core/tool_error.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2/par2_verify.h"
#include "test_support/temp_dir.h"

namespace ovl {
namespace {

using test::fileBytes;
using test::randomContent;
using test::writeBytes;

std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An index file protecting one described file of `length` bytes named `name`.
std::vector<std::uint8_t> handMadeSet(const std::string& name, std::uint64_t length, std::uint64_t sliceSize) {
    Par2FileDescription description;
    description.length = length;
    description.name = name;
    description.fileId = par2FileId(description.first16kMd5, length, name);
    Par2MainPacket main;
    main.sliceSize = sliceSize;
    main.recoverableFileIds.push_back(description.fileId);
    const auto setId = par2SetId(main);
    std::vector<std::uint8_t> bytes;
    appendPar2Packet(setId, bytes, par2MainType(), writeMainPacketBody(main));
    appendPar2Packet(setId, bytes, par2FileDescriptionType(), writeFileDescriptionBody(description));
    return bytes;
}

TEST(Par2Set, FindsTheIndexFileAndVolumesByStem) {
    test::TempDir dir;
    for (const char* name : {"x.par2", "x.vol0+1.par2", "x.volume.par2", "y.vol0+1.par2", "x.vol1+2.txt", "xx.vol0+1.par2"}) {
        writeBytes(dir.path() / name, {1});
    }
    std::filesystem::create_directory(dir.path() / "x.vol3+4.par2");
    EXPECT_EQ(names(findPar2Files(dir.path() / "x.par2")),
              (std::vector<std::string>{"x.par2", "x.vol0+1.par2", "x.volume.par2"}));
    std::filesystem::remove(dir.path() / "x.par2");
    EXPECT_EQ(names(findPar2Files(dir.path() / "x.par2")), (std::vector<std::string>{"x.vol0+1.par2", "x.volume.par2"}));
}

TEST(Par2Set, LoadsFromVolumesAndCountsDamagedPackets) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    const auto content = randomContent(40000, 3);
    writeBytes(chunk, content);
    Par2::create(dir.path(), {chunk}, 100, {});  // 10 slices, volumes of 1, 2, 4, 3
    const auto set = dir.path() / "c.bin.par2";

    auto loaded = loadPar2Set(set);
    EXPECT_EQ(loaded.recoverySlices.size(), 10u);
    EXPECT_EQ(loaded.damagedPackets, 0u);
    EXPECT_EQ(loaded.creatorText.rfind("Created by Ostrandvale", 0), 0u);

    // One recovery packet of the last volume broken, the index file gone.
    const auto volume = dir.path() / "c.bin.vol07+03.par2";
    auto bytes = fileBytes(volume);
    bytes[bytes.size() - 10] ^= 1;
    writeBytes(volume, bytes);
    std::filesystem::remove(set);
    loaded = loadPar2Set(set);
    EXPECT_EQ(loaded.damagedPackets, 1u);
    EXPECT_EQ(loaded.recoverySlices.size(), 9u);
    EXPECT_EQ(loaded.recoverySlices.count(9), 0u);
    const auto verdict = verifyPar2Set(set, dir.path(), {});
    EXPECT_TRUE(verdict.allIntact);
    EXPECT_EQ(verdict.message, "all files intact");
    EXPECT_EQ(verdict.recoverySlicesAvailable, 9u);
}

TEST(Par2Set, PerFileCheckStates) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    const auto content = randomContent(10 * 4096, 5);
    writeBytes(chunk, content);
    Par2::create(dir.path(), {chunk}, 100, {});
    const auto set = dir.path() / "c.bin.par2";

    auto cut = content;
    cut.resize(2 * 4096 + 100);
    writeBytes(chunk, cut);
    auto result = verifyPar2Set(set, dir.path(), {});
    ASSERT_EQ(result.files.size(), 1u);
    const auto& check = result.files[0];
    EXPECT_TRUE(check.exists);
    EXPECT_FALSE(check.intact);
    EXPECT_EQ(check.sliceStates, (std::vector<int>{0, 0, 1, 2, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(check.actualLength, cut.size());
    EXPECT_EQ(result.message, "repair needed and possible: 8 slice(s) damaged or missing, 10 recovery slice(s) available");

    auto longer = content;
    longer.push_back(0);
    writeBytes(chunk, longer);
    result = verifyPar2Set(set, dir.path(), {});
    EXPECT_FALSE(result.allIntact);
    EXPECT_TRUE(result.repairPossible);
    EXPECT_EQ(result.damagedOrMissingSlices, 0u);

    std::filesystem::remove(chunk);
    std::filesystem::remove(dir.path() / "c.bin.vol07+03.par2");
    result = verifyPar2Set(set, dir.path(), {});
    EXPECT_FALSE(result.files[0].exists);
    EXPECT_EQ(result.message, "repair needed but not possible: 10 slice(s) damaged or missing, only 7 recovery slice(s) available");
}

TEST(Par2Set, RepairRefusesDataThatFailsTheRecordedHash) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    const auto content = randomContent(10 * 4096, 6);
    writeBytes(chunk, content);
    Par2::create(dir.path(), {chunk}, 10, {});  // one recovery slice in c.bin.vol0+1.par2
    // Recovery data altered consistently with its packet hash.
    const auto volume = dir.path() / "c.bin.vol0+1.par2";
    auto loaded = loadPar2Set(volume);
    auto slice = loaded.recoverySlices.at(0);
    slice[5] ^= 1;
    auto bytes = fileBytes(dir.path() / "c.bin.par2");
    appendPar2Packet(loaded.setId, bytes, par2RecoverySliceType(), writeRecoverySliceBody({0, slice}));
    writeBytes(volume, bytes);
    auto damaged = content;
    damaged[3] ^= 1;
    writeBytes(chunk, damaged);
    const auto result = repairPar2Set(dir.path() / "c.bin.par2", dir.path(), {});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "repair produced data that does not match the recorded hash for c.bin; nothing was written");
    EXPECT_EQ(fileBytes(chunk), damaged);
}

TEST(Par2Set, RefusesUnsafeNamesAndOversizedSets) {
    struct Case {
        std::string name;
        std::uint64_t length;
        std::uint64_t sliceSize;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"../escape", 10, 4, "PAR2 set names a file with an unsafe name: ../escape"},
        {"/etc/passwd", 10, 4, "PAR2 set names a file with an unsafe name: /etc/passwd"},
        {"..", 10, 4, "PAR2 set names a file with an unsafe name: .."},
        {"a\\b", 10, 4, "PAR2 set names a file with an unsafe name: a\\b"},
        {"big", 32769ull * 4, 4, "PAR2 supports at most 32768 slices; this set declares 32769"},
        {"huge", ~0ull, 4, "PAR2 supports at most 32768 slices; this set declares 4611686018427387904"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        writeBytes(dir.path() / "s.par2", handMadeSet(c.name, c.length, c.sliceSize));
        try {
            verifyPar2Set(dir.path() / "s.par2", dir.path(), {});
            ADD_FAILURE() << c.name;
        } catch (const ToolError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_THROW(repairPar2Set(dir.path() / "s.par2", dir.path(), {}), ToolError) << c.name;
    }
    writeBytes(dir.path() / "t.par2", {1, 2, 3});
    try {
        loadPar2Set(dir.path() / "t.par2");
        ADD_FAILURE();
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), "PAR2 set has no readable main packet: " + (dir.path() / "t.par2").string());
    }
    EXPECT_THROW(loadPar2Set(dir.path() / "none.par2"), ToolError);
}

}  // namespace
}  // namespace ovl

namespace ovl {
namespace {

TEST(Par2Set, ExtraBytesAfterWholeSlicesNeedNoRepair) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    auto content = test::randomContent(8 * 4096, 8);
    test::writeBytes(chunk, content);
    Par2::create(dir.path(), {chunk}, 10, {});
    content.push_back(9);
    test::writeBytes(chunk, content);
    const auto result = repairPar2Set(dir.path() / "c.bin.par2", dir.path(), {});
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "nothing to repair");
    EXPECT_EQ(test::fileBytes(chunk), content);
}

}  // namespace
}  // namespace ovl
