// Loading sets from damaged files, the per-file check, and the refusals of unsafe sets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/tool_error.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_described_names.h"
#include "integrity/par2/par2_repair.h"
#include "integrity/par2/par2_set.h"
#include "integrity/par2/par2_test_support.h"
#include "integrity/par2/par2_verify.h"
#include "integrity/par2/par2_workers.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity::par2 {
namespace {

using test::randomContent;
using test::readFileBytes;
using test::writeBytes;

// Reduces paths to sorted file names, so that the comparisons do not depend on the order in which
// a directory is listed.
std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An index file protecting one described file of `length` bytes named `name`.
std::vector<std::uint8_t> handMadeSet(const std::string& name, std::uint64_t length, std::uint64_t sliceSize) {
    // The IDs build on each other, so the order is fixed: the file ID needs the length and name,
    // the main packet needs the file ID, and the set ID is the hash of the finished main body. The
    // set gets no slice checksums and no recovery slices.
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
    // The first three names belong to the set; "x.volume.par2" counts because only the ".vol"
    // after the stem matters. The others differ in stem or extension, and "xx" shows that the stem
    // must match whole.
    for (const char* name :
         {"x.par2", "x.vol0+1.par2", "x.volume.par2", "y.vol0+1.par2", "x.vol1+2.txt", "xx.vol0+1.par2"}) {
        writeBytes(dir.path() / name, {1});
    }
    // A directory is left out even though its name fits.
    std::filesystem::create_directory(dir.path() / "x.vol3+4.par2");
    EXPECT_EQ(names(findPar2Files(dir.path() / "x.par2")),
              (std::vector<std::string>{"x.par2", "x.vol0+1.par2", "x.volume.par2"}));
    // The path given still names the set when no such file exists; the volumes are then found by
    // its stem alone.
    std::filesystem::remove(dir.path() / "x.par2");
    EXPECT_EQ(names(findPar2Files(dir.path() / "x.par2")),
              (std::vector<std::string>{"x.vol0+1.par2", "x.volume.par2"}));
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
    // A search from the end limited to position 0 is a prefix test, so the text after the prefix
    // is free to vary.
    EXPECT_EQ(loaded.creatorText.rfind("Created by Ostrandvale", 0), 0u);

    // One recovery packet of the last volume broken, the index file gone.
    const auto volume = dir.path() / "c.bin.vol07+03.par2";
    auto bytes = readFileBytes(volume);
    // This volume holds the exponents 7, 8 and 9. The tenth byte from the end lies in the data of
    // the last packet, so exponent 9 is the one that gets lost.
    bytes[bytes.size() - 10] ^= 1;
    writeBytes(volume, bytes);
    // With the index file gone, the main packet and the file descriptions have to come from the
    // volumes.
    std::filesystem::remove(set);
    loaded = loadPar2Set(set);
    EXPECT_EQ(loaded.damagedPackets, 1u);
    EXPECT_EQ(loaded.recoverySlices.size(), 9u);
    EXPECT_EQ(loaded.recoverySlices.count(9), 0u);
    // The protected file was not touched, so it is intact whatever happened to the recovery data;
    // only the number of available slices drops to 9.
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
    // Two whole slices remain, then 100 bytes of the third, and nothing of the other seven. That
    // gives the states 0 (intact) twice, 1 (damaged) once and 2 (missing) seven times, hence the 1
    // + 7 = 8 slices in the message.
    cut.resize(2 * 4096 + 100);
    writeBytes(chunk, cut);
    auto result = verifyPar2Set(set, dir.path(), {});
    ASSERT_EQ(result.files.size(), 1u);
    const auto& check = result.files[0];
    EXPECT_TRUE(check.exists);
    EXPECT_FALSE(check.intact);
    EXPECT_EQ(check.sliceStates, (std::vector<int>{0, 0, 1, 2, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(check.actualLength, cut.size());
    EXPECT_EQ(result.message,
              "repair needed and possible: 8 slice(s) damaged or missing, 10 recovery slice(s) available");

    auto longer = content;
    // One extra byte leaves each slice matching but makes the file too long. It is not intact, yet
    // no slice needs recovery data, so the repair counts as possible with 0 damaged slices.
    longer.push_back(0);
    writeBytes(chunk, longer);
    result = verifyPar2Set(set, dir.path(), {});
    EXPECT_FALSE(result.allIntact);
    EXPECT_TRUE(result.repairPossible);
    EXPECT_EQ(result.damagedOrMissingSlices, 0u);

    std::filesystem::remove(chunk);
    // The last volume takes three recovery slices with it, which leaves 10 - 3 = 7 for the ten
    // slices of the missing file.
    std::filesystem::remove(dir.path() / "c.bin.vol07+03.par2");
    result = verifyPar2Set(set, dir.path(), {});
    EXPECT_FALSE(result.files[0].exists);
    EXPECT_EQ(result.message,
              "repair needed but not possible: 10 slice(s) damaged or missing, only 7 recovery slice(s) available");
}

TEST(Par2Set, RepairRefusesDataThatFailsTheRecordedHash) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    const auto content = randomContent(10 * 4096, 6);
    writeBytes(chunk, content);
    Par2::create(dir.path(), {chunk}, 10, {});  // one recovery slice in c.bin.vol0+1.par2
    // Recovery data altered consistently with its packet hash.
    const auto volume = dir.path() / "c.bin.vol0+1.par2";
    // The set is loaded for its ID, which the replacement packet has to carry to belong to the
    // same set.
    auto loaded = loadPar2Set(volume);
    auto slice = test::recoverySlicesIn(dir.path()).at(0);
    slice[5] ^= 1;
    auto bytes = readFileBytes(dir.path() / "c.bin.par2");
    // Framing computes a new packet hash over the altered data, so the loader accepts the packet.
    // The error can then show only in the rebuilt file, through its recorded MD5.
    appendPar2Packet(loaded.setId, bytes, par2RecoverySliceType(), writeRecoverySliceBody({0, slice}));
    writeBytes(volume, bytes);
    auto damaged = content;
    // One damaged slice needs exactly the one recovery slice there is, so the repair goes ahead
    // and really uses the altered data.
    damaged[3] ^= 1;
    writeBytes(chunk, damaged);
    const auto result = repairPar2Set(dir.path() / "c.bin.par2", dir.path(), {});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              "repair produced data that does not match the recorded hash for c.bin; nothing was written");
    EXPECT_EQ(readFileBytes(chunk), damaged);
}

TEST(Par2Set, RefusesUnsafeNamesAndOversizedSets) {
    struct Case {
        std::string name;
        std::uint64_t length;
        std::uint64_t sliceSize;
        std::string message;
    };
    // The slice limit is checked on a count that is rounded up: 32769 * 4 bytes make 32769 slices
    // of 4. For the length 2^64 - 1 the count is 2^62; adding 3 before the division would overflow
    // and give a small number that passes. A slice size over the cap is refused by the main
    // packet's parser.
    const std::vector<Case> cases = {
        {"../escape", 10, 4, "PAR2 set names a file with an unsafe name: ../escape"},
        {"/etc/passwd", 10, 4, "PAR2 set names a file with an unsafe name: /etc/passwd"},
        {"..", 10, 4, "PAR2 set names a file with an unsafe name: .."},
        {"a\\b", 10, 4, "PAR2 set names a file with an unsafe name: a\\b"},
        // Bytes outside UTF-8 are shown as every message shows them: \xNN.
        {"bad\xff", 10, 4, "PAR2 set names a file with an unsafe name: bad\\xff"},
        {"big", 32769ull * 4, 4, "PAR2 supports at most 32768 slices; this set declares 32769"},
        {"huge", ~0ull, 4, "PAR2 supports at most 32768 slices; this set declares 4611686018427387904"},
        {"wide", 10, kPar2MaxSliceSize + 4, "PAR2 main packet declares an invalid slice size"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the directory never holds more than one set.
        writeBytes(dir.path() / "s.par2", handMadeSet(c.name, c.length, c.sliceSize));
        try {
            verifyPar2Set(dir.path() / "s.par2", dir.path(), {});
            ADD_FAILURE() << c.name;
        } catch (const ToolError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // Repair writes files under the names in the set, so it has to refuse the same sets as
        // verification does.
        EXPECT_THROW(repairPar2Set(dir.path() / "s.par2", dir.path(), {}), ToolError) << c.name;
    }
    // Three bytes cannot hold even a packet header, so the scan finds no main packet.
    writeBytes(dir.path() / "t.par2", {1, 2, 3});
    try {
        loadPar2Set(dir.path() / "t.par2");
        ADD_FAILURE();
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "PAR2 set has no readable main packet: " + (dir.path() / "t.par2").string());
    }
    EXPECT_THROW(loadPar2Set(dir.path() / "none.par2"), ToolError);
}

// A set that describes its file as 32 TiB long (32768 slices of the largest size) and is missing
// it: verification reports every slice missing; repair, which never holds a file whole, answers
// with its verdict.
TEST(Par2Set, AFileDescribedBeyondMemoryGetsAVerdict) {
    test::TempDir dir;
    // 32768 slices are exactly the limit, so the set is accepted, while 32769 are refused in the
    // test above. The product is 2^15 * 2^30 = 2^45 bytes.
    writeBytes(dir.path() / "s.par2", handMadeSet("vast", 32768 * kPar2MaxSliceSize, kPar2MaxSliceSize));
    const Par2VerifyResult verdict = verifyPar2Set(dir.path() / "s.par2", dir.path(), {});
    EXPECT_FALSE(verdict.allIntact);
    EXPECT_EQ(verdict.files.at(0).missingSlices, 32768u);
    const Par2RepairResult result = repairPar2Set(dir.path() / "s.par2", dir.path(), {});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("repair not possible: 32768 slice(s) need recovery", 0), 0u) << result.message;
    // The refusal has to come before an output file is created for the missing one.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "vast"));
}

// A packet of its header alone (an empty body under a right packet hash) is its body parser's to
// refuse, or for a creator packet no text, however the set is read: whole, through a window no
// wider than a header, from its file, or for the names it describes. Nothing is copied from or
// into the empty body.
TEST(Par2Set, APacketOfItsHeaderAloneIsJudgedByItsBodyParser) {
    const std::vector<std::uint8_t> valid = handMadeSet("c.bin", 10, 4);
    // The ID is taken from the valid packets, so that the bare header added to them belongs to the
    // same set.
    const Md5Digest setId = scanPar2Packets(valid.data(), valid.size()).at(0).setId;
    const struct {
        const char* kind;
        Par2PacketType type;
        std::string message;  // empty: the set loads
    } cases[] = {
        {"main", par2MainType(), "PAR2 main packet is too short"},
        {"file description", par2FileDescriptionType(), "PAR2 file description packet is too short"},
        {"slice checksums", par2SliceChecksumType(), "PAR2 slice checksum packet is too short"},
        {"recovery slice", par2RecoverySliceType(), "PAR2 recovery slice packet is too short"},
        {"creator", par2CreatorType(), ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // An empty main packet comes first, so that it is the one taken.
        const std::vector<std::uint8_t> empty = framePar2Packet(setId, c.type, {});
        ASSERT_EQ(empty.size(), kPar2HeaderSize);
        std::vector<std::uint8_t> bytes = empty;
        // For the other kinds the valid packets go in front, and the bare header is the last thing
        // in the file.
        bytes.insert(c.type == par2MainType() ? bytes.end() : bytes.begin(), valid.begin(), valid.end());
        writeBytes(dir.path() / "s.par2", bytes);
        // Three ways into the same loader: the whole buffer at once, a window of 64 bytes, and the
        // file on disk. The verdict must not depend on which one is used.
        const std::function<void()> reads[] = {
            [&] {
                Par2Set set;
                addPar2SetBytes(set, bytes.data(), bytes.size());
                EXPECT_TRUE(set.creatorText.empty());
            },
            [&] {
                Par2Set set;
                addPar2SetBytes(set, bytes.data(), bytes.size(), nullptr, kPar2HeaderSize);
            },
            [&] { loadPar2Set(dir.path() / "s.par2"); },
        };
        for (const auto& read : reads) {
            try {
                read();
                // Reached only when the read did not throw. That is right for the creator packet,
                // whose expected message is empty; for the other kinds this comparison fails the
                // test.
                EXPECT_EQ("", c.message);
            } catch (const ToolError& error) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
        // The reader of described names is tried with the bare file description only; the other
        // kinds end here.
        if (c.type != par2FileDescriptionType()) continue;
        try {
            readPar2DescribedNames(dir.path() / "s.par2", "c.bin");
            ADD_FAILURE() << "an empty file description was read";
        } catch (const ToolError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace ovl::integrity::par2

namespace ovl::integrity::par2 {
namespace {

// The added byte lies behind the eighth and last whole slice. Repair reports success and leaves
// the file as it is, extra byte included, although verification does not call such a file intact.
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
    EXPECT_EQ(test::readFileBytes(chunk), content);
}

}  // namespace
}  // namespace ovl::integrity::par2

namespace ovl::integrity::par2 {
namespace {

// The loader reads a set file through a window and takes packet hashes on the workers ahead of
// the scan; whatever the damage and the window, it must gather exactly what the one-thread scan
// of the whole file gathers.
TEST(Par2Set, ParallelScanGathersWhatTheSerialScanGathers) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    // Twenty whole slices and a short one of 300 bytes make 21, and 100 percent gives as many
    // recovery slices.
    test::writeBytes(chunk, test::randomContent(20 * 4096 + 300, 11));
    Par2::create(dir.path(), {chunk}, 100, {});
    std::vector<std::uint8_t> set = test::readFileBytes(dir.path() / "c.bin.par2");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().find(".vol") == std::string::npos) continue;
        const auto bytes = test::readFileBytes(entry.path());
        // The index file and all volumes are joined into one buffer. Directory order is
        // unspecified, so the volumes can follow each other in any order.
        set.insert(set.end(), bytes.begin(), bytes.end());
    }
    const std::size_t packet = 64 + 4 + 4096;  // a recovery slice packet
    // Returns the offset at which the nth recovery packet starts, counted from 0 by position in
    // the buffer and not by exponent. It looks for the type field 48 bytes into a header and
    // returns the buffer size when there are not that many. It searches the unchanged set, so its
    // offsets fit a copy only up to the first inserted byte.
    const auto recoveryAt = [&](std::size_t nth) {
        std::size_t seen = 0;
        for (std::size_t at = 0; at + 64 <= set.size(); ++at) {
            if (std::memcmp(set.data() + at + 48, "PAR 2.0\0RecvSlic", 16) == 0 && seen++ == nth) return at;
        }
        return set.size();
    };

    Par2Set whole;
    addPar2SetBytes(whole, set.data(), set.size());
    std::vector<std::uint8_t> inner;
    // Exponent 999 is not used by the real set, so the nested packet can be told apart. With 16
    // data bytes it is 64 + 4 + 16 = 84 bytes long.
    appendPar2Packet(whole.setId, inner, par2RecoverySliceType(),
                     writeRecoverySliceBody({999, std::vector<std::uint8_t>(16, 7)}));

    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> bytes;
    };
    // The order matters: the check after the loops takes the nested case by its index, 3.
    const std::vector<Case> cases = {
        {"intact", [&] { return set; }},
        {"flipped recovery data",
         [&] {
             auto b = set;
             // The two flips hit the data of two different packets, one near its start and one
             // near the end of its 4164 bytes, so two packets are damaged.
             b[recoveryAt(3) + 100] ^= 1;
             b[recoveryAt(7) + 4000] ^= 1;
             return b;
         }},
        {"impossible lengths",
         [&] {
             auto b = set;
             b[recoveryAt(2) + 8] = 61;     // not a multiple of 4
             // Byte 15 is the top byte of the eight-byte length, so the value becomes far larger
             // than any buffer.
             b[recoveryAt(5) + 15] = 0x7F;  // past the buffer
             return b;
         }},
        {"packet inside a damaged one",
         [&] {
             // A broken recovery packet whose data holds a whole intact (short) one: the scan
             // must resume inside it, find that one, then go on to the packet after the outer.
             auto b = set;
             // Offset 200 is well inside the outer packet's data. Writing the 84 bytes there also
             // breaks the outer packet's hash.
             std::memcpy(b.data() + recoveryAt(4) + 200, inner.data(), inner.size());
             return b;
         }},
        {"cut short",
         [&] {
             auto b = set;
             // Keeps 4164 / 2 = 2082 bytes of the thirteenth recovery packet: its header is whole,
             // but its body is cut.
             b.resize(recoveryAt(12) + packet / 2);
             return b;
         }},
        {"garbage in between",
         [&] {
             auto b = set;
             const std::vector<std::uint8_t> noise = test::randomContent(5000, 12);
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(recoveryAt(6)), noise.begin(), noise.end());
             return b;
         }},
    };
    Par2Workers workers(4);
    for (const auto& c : cases) {
        const auto bytes = c.bytes();
        Par2Set serial;
        addPar2SetBytes(serial, bytes.data(), bytes.size());
        std::uint64_t damaged = 0;
        // The plain packet scan gives a second count of the damage, so the serial result is itself
        // checked before it serves as the reference.
        scanPar2Packets(bytes.data(), bytes.size(), &damaged);
        EXPECT_EQ(serial.damagedPackets, damaged) << c.name;
        // Windows narrower than a packet, a little wider, and several packets wide.
        for (std::uint64_t window :
             {std::uint64_t{64}, std::uint64_t{1000}, std::uint64_t{5000}, std::uint64_t{20000}, UINT64_MAX}) {
            // A null pointer means no workers, so each window is tried on one thread and with the
            // pool.
            for (Par2Workers* on : {static_cast<Par2Workers*>(nullptr), &workers}) {
                const std::string label =
                    std::string(c.name) + ", window " + std::to_string(window) + (on ? ", workers" : "");
                Par2Set other;
                addPar2SetBytes(other, bytes.data(), bytes.size(), on, window);
                EXPECT_EQ(other.damagedPackets, serial.damagedPackets) << label;
                // Recovery slices are compared entry by entry; for descriptions and checksums the
                // number of entries has to do.
                EXPECT_TRUE(other.recoverySlices == serial.recoverySlices) << label;
                EXPECT_EQ(other.fileDescriptions.size(), serial.fileDescriptions.size()) << label;
                EXPECT_EQ(other.sliceChecksums.size(), serial.sliceChecksums.size()) << label;
                EXPECT_EQ(other.setId, serial.setId) << label;
                EXPECT_EQ(other.creatorText, serial.creatorText) << label;
            }
        }
    }
    // The damaged cases really are damaged, and the nested packet is found.
    Par2Set nested;
    const auto nestedBytes = cases[3].bytes();
    addPar2SetBytes(nested, nestedBytes.data(), nestedBytes.size(), &workers);
    EXPECT_EQ(nested.damagedPackets, 1u);
    EXPECT_EQ(nested.recoverySlices.at(999).length, 16u);
    // The outer packet is lost and the nested one gained, so the total equals that of the intact
    // set.
    EXPECT_EQ(nested.recoverySlices.size(), whole.recoverySlices.size());
}

// A folder where the index file should be is a read failure, not a crash.
TEST(Par2Set, AFolderInPlaceOfTheIndexFileIsRefused) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "c.bin.par2");
    try {
        loadPar2Set(dir.path() / "c.bin.par2");
        ADD_FAILURE();
    } catch (const ToolError& error) {
        EXPECT_EQ(std::string(error.what()), "short read on " + (dir.path() / "c.bin.par2").string());
    }
}

// The rebuilt file is written beside its MD5 check: a failed check leaves no trace, and a write
// failure counts only when the check passed.
TEST(Par2Set, RepairWritesOnlyAfterTheHashMatches) {
    struct Case {
        const char* name;
        bool alterRecovery;
        bool blockTemporary;
        std::string message;  // empty: ToolError "cannot write " + the temporary
    };
    // When both the hash and the write fail, the hash message wins, because the rebuilt data would
    // not have been kept anyway.
    const std::vector<Case> cases = {
        {"good", false, false, "recovered 1 slice(s)"},
        {"hash fails", true, false,
         "repair produced data that does not match the recorded hash for c.bin; nothing was written"},
        {"hash fails, temporary blocked", true, true,
         "repair produced data that does not match the recorded hash for c.bin; nothing was written"},
        {"temporary blocked", false, true, ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto chunk = dir.path() / "c.bin";
        const auto content = test::randomContent(10 * 4096, 6);
        test::writeBytes(chunk, content);
        Par2::create(dir.path(), {chunk}, 10, {});
        if (c.alterRecovery) {
            const auto volume = dir.path() / "c.bin.vol0+1.par2";
            auto loaded = loadPar2Set(volume);
            auto slice = test::recoverySlicesIn(dir.path()).at(0);
            slice[5] ^= 1;
            auto bytes = test::readFileBytes(dir.path() / "c.bin.par2");
            // The altered slice gets a fresh, matching packet hash, so it passes the loader and
            // spoils only the rebuilt file.
            appendPar2Packet(loaded.setId, bytes, par2RecoverySliceType(), writeRecoverySliceBody({0, slice}));
            test::writeBytes(volume, bytes);
        }
        // A directory that already has the temporary's name keeps the file from being opened for
        // writing.
        if (c.blockTemporary) std::filesystem::create_directory(dir.path() / "c.bin.partial");
        auto damaged = content;
        // This is the second byte of the fourth slice: one damaged slice for the one recovery
        // slice.
        damaged[4096 * 3 + 1] ^= 1;
        test::writeBytes(chunk, damaged);
        // Taken after all preparation, so the list includes the blocking directory. Comparing it
        // again after the repair shows that no temporary stays behind.
        const auto names = test::fileNames(dir.path());
        if (c.message.empty()) {
            try {
                repairPar2Set(dir.path() / "c.bin.par2", dir.path(), {});
                ADD_FAILURE() << c.name;
            } catch (const ToolError& error) {
                EXPECT_EQ(std::string(error.what()), "cannot write " + (dir.path() / "c.bin.partial").string())
                    << c.name;
            }
        } else {
            const auto result = repairPar2Set(dir.path() / "c.bin.par2", dir.path(), {});
            EXPECT_EQ(result.message, c.message) << c.name;
        }
        EXPECT_EQ(test::fileNames(dir.path()), names) << c.name;
        // Only the good case may change the file; after each failure it must still hold the
        // damaged bytes.
        EXPECT_EQ(test::readFileBytes(chunk), c.message == "recovered 1 slice(s)" ? content : damaged) << c.name;
    }
}

// A rebuilt file larger than one write piece, its last piece short: every piece lands in place.
TEST(Par2Set, RepairRewritesALargerFileExactly) {
    test::TempDir dir;
    const auto chunk = dir.path() / "c.bin";
    const auto content = test::randomContent((9u << 20) + 12345, 21);
    test::writeBytes(chunk, content);
    Par2::create(dir.path(), {chunk}, 1, {});
    auto damaged = content;
    // The flips hit the first, a middle and the last slice. The cut then removes the last 100
    // bytes, the third flipped one among them, so repair must also bring back the full length. The
    // last slice still counts once, which makes three.
    for (std::size_t at : {std::size_t{0}, content.size() / 2, content.size() - 1}) damaged[at] ^= 0x40;
    damaged.resize(content.size() - 100);
    test::writeBytes(chunk, damaged);
    const auto result = repairPar2Set(dir.path() / "c.bin.par2", dir.path(), {});
    EXPECT_EQ(result.message, "recovered 3 slice(s)");
    // Comparing inside EXPECT_TRUE keeps nine megabytes of bytes out of the output when the test
    // fails.
    EXPECT_TRUE(test::readFileBytes(chunk) == content);
}

}  // namespace
}  // namespace ovl::integrity::par2
