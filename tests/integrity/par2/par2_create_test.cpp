/*
 * Exercises PAR2 set creation from slice sizing and volume naming through to the files left on
 * disk, including refusals, cancellation and progress. The creation tests write input with known
 * content, run either Par2::create, which derives the slice size and file names itself, or
 * createPar2Set, which is given them, and then parse the packets and recovery slices back out of
 * the folder. Expected recovery data is rebuilt in the tests from the input bytes, so the encoder
 * is not compared merely with itself. Tests that touch the disk build their own TempDir and share
 * no state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "base/tool_error.h"
#include "core/child_process.h"
#include "core/crc32.h"
#include "integrity/par2/gf16.h"
#include "integrity/par2/gf16_backend.h"
#include "integrity/par2/par2.h"
#include "integrity/par2/par2_create.h"
#include "integrity/par2/par2_files.h"
#include "integrity/par2/par2_progress.h"
#include "integrity/par2/par2_test_support.h"
#include "test_support/temp_dir.h"

namespace ovl::integrity::par2 {
namespace {

using test::fileNames;
using test::randomContent;
using test::readFileBytes;
using test::writeBytes;

// Passes only when the action throws a ToolError whose whole text equals the message, so a changed
// path or number in the wording fails too. Another exception type is not caught here and ends the
// calling test. ADD_FAILURE does not return from the test, so the cases after a missing error
// still run.
void expectToolError(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no error; expected " << message;
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// The expected sizes fit one rule: divide by 2000, round up to a multiple of 4, and stay between
// 4096 bytes and 16 MiB. One byte over 2000 × 4096 gives 4097 after the division and so 4100. The
// last row would need about 262 MiB per slice and is held at 16 MiB, which leaves more than 2000
// slices.
TEST(Par2Naming, SliceSizesAndVolumeNamesFollowTheSetSize) {
    const struct {
        std::uint64_t size, slice;
    } sizes[] = {{1, 4096},
                 {2000 * 4096ull, 4096},
                 {2000 * 4096ull + 1, 4100},
                 {4ull << 30, 2147484},
                 {2000ull * (16u << 20), 16u << 20},
                 {(512ull << 30) + 1, 16u << 20}};
    for (const auto& s : sizes) EXPECT_EQ(par2SliceSizeFor(s.size), s.slice) << s.size;

    // Gives the volume names for r recovery slices in span order, so the checks below cover the
    // split and the number formatting together.
    const auto names = [](std::uint32_t r) {
        std::vector<std::string> out;
        for (const auto& span : par2VolumeSpans(r)) out.push_back(par2VolumeFileName("N", span, r));
        return out;
    };
    EXPECT_EQ(names(1), std::vector<std::string>{"N.vol0+1.par2"});
    // Spans double from 1 and the last takes what remains: 1+2+4+8+16+32 = 63, so the seventh
    // volume starts at 63 and holds 37. Numbers are padded to the digits of the total, three for
    // 100.
    EXPECT_EQ(names(100), (std::vector<std::string>{"N.vol000+001.par2", "N.vol001+002.par2", "N.vol003+004.par2",
                                                    "N.vol007+008.par2", "N.vol015+016.par2", "N.vol031+032.par2",
                                                    "N.vol063+037.par2"}));
    const auto r1999 = names(1999);
    // Ten doubling spans, 1 to 512, cover 1023 slices and the eleventh takes the other 976. The
    // check is an ASSERT because front() and back() below need a vector that is not empty.
    ASSERT_EQ(r1999.size(), 11u);
    EXPECT_EQ(r1999.front(), "N.vol0000+0001.par2");
    EXPECT_EQ(r1999.back(), "N.vol1023+0976.par2");
}

// Input file for one test, with its bytes also kept in memory as the reference. The set folder is
// only named, not created: Par2::create makes it, while tests calling createPar2Set on it must
// create it first. The TempDir is declared first because the other paths are built from it.
struct SetFixture {
    test::TempDir dir;
    std::filesystem::path input;
    std::filesystem::path out;
    std::vector<std::uint8_t> content;

    SetFixture(std::size_t size, unsigned seed) {
        input = dir.path() / "image.img.zst.part0001";
        out = dir.path() / "set";
        content = randomContent(size, seed);
        writeBytes(input, content);
    }
};

TEST(Par2Create, OneByteInputMakesAnIndexAndOneVolume) {
    // The smallest valid input: one slice holding a single real byte. 100 percent of one slice is
    // one recovery slice, hence a single volume.
    SetFixture f(1, 1);
    Par2::create(f.out, {f.input}, 100, {});
    EXPECT_EQ(fileNames(f.out),
              (std::set<std::string>{"image.img.zst.part0001.par2", "image.img.zst.part0001.vol0+1.par2"}));
    const auto index = readFileBytes(f.out / "image.img.zst.part0001.par2");
    const auto packets = scanPar2Packets(index.data(), index.size());
    ASSERT_EQ(packets.size(), 4u);
    // The later parse calls take packets by position, so the type order is pinned before any of
    // them is parsed.
    EXPECT_TRUE(isPar2PacketOfType(packets[0], par2MainType()));
    EXPECT_TRUE(isPar2PacketOfType(packets[1], par2FileDescriptionType()));
    EXPECT_TRUE(isPar2PacketOfType(packets[2], par2SliceChecksumType()));
    EXPECT_TRUE(isPar2PacketOfType(packets[3], par2CreatorType()));
    const auto main = parseMainPacket(packets[0]);
    EXPECT_EQ(main.sliceSize, 4096u);
    const auto description = parseFileDescriptionPacket(packets[1]);
    EXPECT_EQ(description.name, "image.img.zst.part0001");
    EXPECT_EQ(description.length, 1u);
    EXPECT_EQ(description.fileMd5, md5(f.content.data(), 1));
    // The id listed in the main packet must be the one in the description packet, since that is
    // the link between the set and its file.
    EXPECT_EQ(main.recoverableFileIds, std::vector<Md5Digest>{description.fileId});
    // The set id is recomputed from the parsed main packet, which ties all four packets to the
    // same main packet.
    for (const auto& p : packets) EXPECT_EQ(p.setId, par2SetId(main));
    EXPECT_EQ(par2CreatorText(packets[3]), kPar2CreatorText);
    EXPECT_EQ(parseSliceChecksumPacket(packets[2]).entries.size(), 1u);

    // Recovery slice 0 multiplies each input slice by its constant to the power 0, which is 1.
    // With one input slice the result is that slice itself: the content byte followed by 4095
    // zeros.
    std::vector<std::uint8_t> expected(4096, 0);
    expected[0] = f.content[0];
    const auto slices = test::recoverySlicesIn(f.out);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices.at(0), expected);
}

TEST(Par2Create, SlicesChecksumsAndVolumesDescribeTheInput) {
    // 10 slices of 1000 bytes, the last one 7 bytes: slice checksums cover the zero padding, and
    // recovery slice 0 is the XOR of all input slices.
    SetFixture f(9007, 2);
    const auto indexFile = f.dir.path() / "image.img.zst.part0001.par2";
    // The options are slice size, percent, explicit recovery slice count and thread count. A count
    // of 0 leaves the percentage to decide, here 50 percent.
    createPar2Set(f.input, indexFile, {1000, 50, 0, 2}, {});
    const auto index = readFileBytes(indexFile);
    const auto checksums = parseSliceChecksumPacket(scanPar2Packets(index.data(), index.size())[2]);
    ASSERT_EQ(checksums.entries.size(), 10u);
    std::vector<std::uint8_t> xorOfSlices(1000, 0);
    for (std::size_t i = 0; i < 10; ++i) {
        std::vector<std::uint8_t> slice(1000, 0);
        // The copy is capped at what is left of the file: for i = 9 that is 9007 − 9000 = 7 bytes,
        // and the other 993 stay zero from the fresh vector.
        std::memcpy(slice.data(), f.content.data() + i * 1000,
                    std::min<std::size_t>(1000, f.content.size() - i * 1000));
        EXPECT_EQ(checksums.entries[i].md5, md5(slice.data(), slice.size())) << i;
        EXPECT_EQ(checksums.entries[i].crc32, core::crc32Update(slice.data(), slice.size(), 0)) << i;
        for (std::size_t b = 0; b < 1000; ++b) xorOfSlices[b] ^= slice[b];
    }
    const auto slices = test::recoverySlicesIn(f.dir.path());
    ASSERT_EQ(slices.size(), 5u);  // 50 percent of 10
    EXPECT_EQ(slices.at(0), xorOfSlices);
    // Recovery slice 3 from its definition: the sum of c_i^3 × D_i.
    std::vector<std::uint8_t> third(1000, 0);
    for (std::uint32_t i = 0; i < 10; ++i) {
        std::vector<std::uint8_t> slice(1000, 0);
        std::memcpy(slice.data(), f.content.data() + i * 1000,
                    std::min<std::size_t>(1000, f.content.size() - i * 1000));
        // The final true makes the kernel add its product to the destination instead of
        // overwriting it, so the ten terms sum up in place. Exponent 3 brings in the per-slice
        // constants, which the XOR check of slice 0 cannot see because they all become 1 there.
        gf16MultiplyScalar(third.data(), slice.data(), 1000, gf16Power(par2Constant(i), 3), true);
    }
    EXPECT_EQ(slices.at(3), third);

    EXPECT_EQ(fileNames(f.dir.path()),
              (std::set<std::string>{"image.img.zst.part0001", "image.img.zst.part0001.par2",
                                     "image.img.zst.part0001.vol0+1.par2", "image.img.zst.part0001.vol1+2.par2",
                                     "image.img.zst.part0001.vol3+2.par2"}));
    for (const char* volume : {"image.img.zst.part0001.vol0+1.par2", "image.img.zst.part0001.vol1+2.par2",
                               "image.img.zst.part0001.vol3+2.par2"}) {
        const auto bytes = readFileBytes(f.dir.path() / volume);
        // Each volume begins with a full copy of the index packets, so one surviving volume can
        // describe the set. The size check comes first because std::equal would read past a
        // shorter file.
        ASSERT_GE(bytes.size(), index.size());
        EXPECT_TRUE(std::equal(index.begin(), index.end(), bytes.begin())) << volume;
    }
}

TEST(Par2Create, NeitherThreadCountNorBackendChangesAByte) {
    // 3,000,001 bytes are read in several pieces, the last one short: with helpers the file's MD5
    // runs beside the reads of the later pieces, on one thread after all of them.
    SetFixture f(3'000'001, 3);
    struct Run {
        Gf16BackendKind backend;
        unsigned threads;
    };
    const Gf16BackendKind best = selectGf16Backend().kind;
    // The single-threaded run comes first and becomes the reference for the rest.
    std::vector<Run> runs = {{best, 1}, {best, 3}};
    // The other SIMD backends on many threads (the scalar kernel is slow, and compared with the
    // others by the field tests).
    for (Gf16BackendKind kind : supportedGf16Backends()) {
        if (kind != Gf16BackendKind::scalar && kind != best) runs.push_back({kind, 8});
    }
    std::vector<std::uint8_t> first;
    for (const Run& run : runs) {
        const Gf16Backend backend(run.backend);
        const std::string label = backend.name + " on " + std::to_string(run.threads) + " threads";
        // Only the folder differs between runs. The index name x.par2 stays fixed because file
        // names are part of the compared bytes.
        const auto folder = f.dir.path() / (backend.name + "-" + std::to_string(run.threads));
        std::filesystem::create_directories(folder);
        // 3,000,001 bytes over 2000 falls below the minimum, so the slice size is 4096 and the
        // file has 733 slices, the last one partly zero padding.
        createPar2Set(f.input, folder / "x.par2", {par2SliceSizeFor(f.content.size()), 10, 0, run.threads}, {},
                      backend);
        const auto index = readFileBytes(folder / "x.par2");
        const auto packets = scanPar2Packets(index.data(), index.size());
        ASSERT_EQ(packets.size(), 4u) << label;
        // Checked against an MD5 taken over the content in memory, because runs that agree with
        // each other could still share a wrong file hash.
        EXPECT_EQ(parseFileDescriptionPacket(packets[1]).fileMd5, md5(f.content.data(), f.content.size())) << label;
        std::vector<std::uint8_t> all;
        for (const auto& name : fileNames(folder)) {
            const auto bytes = readFileBytes(folder / name);
            // Names go in along with contents, so a run that splits the same data over other
            // volumes also differs. The names come in sorted order, which keeps the concatenation
            // comparable between runs.
            all.insert(all.end(), name.begin(), name.end());
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        // An empty vector marks the first run. This works because the packet count check above has
        // already proved that a run yields some bytes.
        if (first.empty()) {
            first = std::move(all);
        } else {
            EXPECT_EQ(all, first) << label;
        }
    }
}

TEST(Par2Create, ProgressRisesToOneAndACancelWritesNothing) {
    SetFixture f(2'000'000, 4);
    std::filesystem::create_directories(f.out);
    std::vector<double> seen;
    // Progress is a fraction from 0 to 1 here, not a percentage. The vector is appended without a
    // lock, so the test relies on the calls not overlapping although four threads encode.
    createPar2Set(f.input, f.out / "a.par2", {4096, 20, 0, 4}, [&](double x) { seen.push_back(x); });
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_GE(seen.front(), 0.0);

    // The caller's progress function throws on its second call: nothing is left behind.
    std::filesystem::create_directories(f.out / "cancelled");
    int calls = 0;
    // The first call returns normally, so the exception arrives once creation is under way. It
    // must reach the caller as a CancelledError and not be turned into another error type on its
    // way out.
    EXPECT_THROW(createPar2Set(f.input, f.out / "cancelled" / "a.par2", {4096, 100, 0, 4},
                               [&](double) {
                                   if (++calls == 2) throw CancelledError("cancelled by user during PAR2 creation");
                               }),
                 CancelledError);
    EXPECT_TRUE(fileNames(f.out / "cancelled").empty());
}

TEST(Par2Create, ACancelRequestThroughTheControlMarkersLeavesNoFile) {
    SetFixture f(4'000'000, 5);
    const auto control = f.dir.path() / "control";
    std::filesystem::create_directories(control);
    core::ProcessOptions options;
    options.captureOutput = true;
    // A separate process is used so that the exit code and the printed text of a cancelled run can
    // be checked too. The first run passes a trailing "1" that the second leaves out.
    const auto result =
        core::runChildProcess(std::filesystem::path(OVL_TEST_BINARY_DIR) / "par2_create_probe",
                              {control.string(), f.out.string(), f.input.string(), "100", "1"}, options);
    EXPECT_EQ(result.exitCode, 4) << result.output;
    EXPECT_NE(result.output.find("cancelled by user during PAR2 creation"), std::string::npos) << result.output;
    // The folder exists but is empty: the run got as far as making it, and the cancel left no
    // volume or partial file in it.
    EXPECT_TRUE(std::filesystem::is_directory(f.out));
    EXPECT_TRUE(fileNames(f.out).empty());

    // Without the cancel the same run completes.
    std::filesystem::remove(control / "cancel");
    const auto fine = core::runChildProcess(std::filesystem::path(OVL_TEST_BINARY_DIR) / "par2_create_probe",
                                            {control.string(), f.out.string(), f.input.string(), "5"}, options);
    EXPECT_EQ(fine.exitCode, 0) << fine.output;
    // The match spans the line break, so the full 100 percent must be printed directly before the
    // success line.
    EXPECT_NE(fine.output.find("progress 100.000\ncreated"), std::string::npos) << fine.output;
}

TEST(Par2Create, RefusesBadRequestsWithTheirMessages) {
    SetFixture f(150 * 4096, 6);
    const auto emptyFile = f.dir.path() / "empty";
    writeBytes(emptyFile, {});
    const auto idx = f.dir.path() / "x.par2";
    const std::string input = f.input.string();
    expectToolError(
        [&] {
            createPar2Set(f.input, idx, {0, 10, 0, 0}, {});
        },
        "PAR2 slice size must be a nonzero multiple of 4");
    expectToolError(
        [&] {
            // 4098 is 4 × 1024 + 2, so it passes the nonzero half of the rule and fails the
            // multiple of 4.
            createPar2Set(f.input, idx, {4098, 10, 0, 0}, {});
        },
        "PAR2 slice size must be a nonzero multiple of 4");
    expectToolError(
        [&] {
            createPar2Set(emptyFile, idx, {4096, 10, 0, 0}, {});
        },
        "cannot create a PAR2 set for an empty file: " + emptyFile.string());
    expectToolError(
        [&] {
            createPar2Set(f.dir.path() / "missing", idx, {4096, 10, 0, 0}, {});
        },
        "cannot open " + (f.dir.path() / "missing").string());
    expectToolError(
        [&] {
            // Percent and explicit count are both zero, so nothing asks for recovery slices. The
            // 32769 case below also has percent 0 but gets past this check because its count is
            // set.
            createPar2Set(f.input, idx, {4096, 0, 0, 0}, {});
        },
        "PAR2 redundancy must be greater than zero");
    expectToolError(
        [&] {
            // 30000 percent of 150 slices is 45000, over the limit. The next case reaches the same
            // limit through the explicit count, one above the maximum.
            createPar2Set(f.input, idx, {4096, 30000, 0, 0}, {});
        },
        "PAR2 supports at most 32768 recovery slices");
    expectToolError(
        [&] {
            createPar2Set(f.input, idx, {4096, 0, 32769, 0}, {});
        },
        "PAR2 supports at most 32768 recovery slices");
    // 150 × 4096 bytes in slices of 4 bytes: 153600 slices, refused before the file is read.
    expectToolError(
        [&] {
            createPar2Set(f.input, idx, {4, 10, 0, 0}, {});
        },
        "PAR2 supports at most 32768 slices; this file needs 153600. Use a larger slice size.");
    // Checked before the successful call below, which writes this very path.
    EXPECT_FALSE(std::filesystem::exists(idx));

    // Percent 1 of 150 slices rounds up to 2 recovery slices.
    createPar2Set(f.input, idx, {4096, 1, 0, 0}, {});
    EXPECT_EQ(test::recoverySlicesIn(f.dir.path()).size(), 2u);

    const auto out = f.dir.path() / "never";
    expectToolError([&] { Par2::create(out, {}, 10, {}); }, "Par2::create called with no inputs");
    expectToolError(
        [&] {
            // The count is checked before the files are looked at: naming one valid file twice is
            // still refused as two inputs.
            Par2::create(out, {f.input, f.input}, 10, {});
        },
        "Ostrandvale creates one PAR2 set per file; asked for 2");
    // Both refusals above come before the output folder is made.
    EXPECT_FALSE(std::filesystem::exists(out));
    // Par2::create must size its input to choose a slice size, so empty and missing files fail at
    // that step with its own message, not with those of createPar2Set.
    expectToolError([&] { Par2::create(out, {emptyFile}, 10, {}); },
                    "cannot size input for PAR2 creation: " + emptyFile.string());
    expectToolError([&] { Par2::create(out, {f.dir.path() / "missing"}, 10, {}); },
                    "cannot size input for PAR2 creation: " + (f.dir.path() / "missing").string());
}

TEST(Par2Create, RefusesAFileOfMoreThan32768SlicesBeforeReadingIt) {
    // 512 GiB + 1 byte as a sparse file: 16 MiB slices, 32769 of them.
    test::TempDir dir;
    const auto input = dir.path() / "huge";
    writeBytes(input, {});
    std::error_code error;
    // 512 GiB is exactly 32768 slices of 16 MiB, so the one extra byte needs another slice. The
    // error_code form lets a filesystem without room for such a file skip the test instead of
    // failing it by exception.
    std::filesystem::resize_file(input, (512ull << 30) + 1, error);
    if (error) GTEST_SKIP() << "skipped: this filesystem cannot hold a sparse 512 GiB file";
    expectToolError([&] { Par2::create(dir.path() / "set", {input}, 5, {}); },
                    "PAR2 supports at most 32768 slices; this file needs 32769. Use a larger slice size.");
    EXPECT_TRUE(fileNames(dir.path() / "set").empty());
}

TEST(Par2Files, WritesWholeFilesThroughAPartialName) {
    test::TempDir dir;
    const auto target = dir.path() / "set.par2";
    writePar2OutputFile(target, {1, 2, 3});
    // The second content is shorter than the first, so a write that did not replace the whole file
    // would leave the old 3 behind.
    writePar2OutputFile(target, {4, 5});
    EXPECT_EQ(readFileBytes(target), (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(fileNames(dir.path()), std::set<std::string>{"set.par2"});
    EXPECT_EQ(readWholeFile(target), (std::vector<std::uint8_t>{4, 5}));

    // A leftover temporary is replaced; a link in its place is removed, never written through.
    const auto victim = dir.path() / "victim";
    std::filesystem::create_directories(dir.path() / "linked");
    { std::ofstream(victim) << "keep"; }
    // The link sits at the name the writer uses for its temporary. Opening that path as it stands
    // would follow the link and overwrite the victim's "keep".
    std::filesystem::create_symlink(victim, dir.path() / "linked" / "set.par2.partial");
    writePar2OutputFile(dir.path() / "linked" / "set.par2", {7, 8});
    EXPECT_EQ(readFileBytes(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(readFileBytes(dir.path() / "linked" / "set.par2"), (std::vector<std::uint8_t>{7, 8}));
    EXPECT_EQ(fileNames(dir.path() / "linked"), std::set<std::string>{"set.par2"});

    const auto missingFolder = dir.path() / "no" / "set.par2";
    expectToolError([&] { writePar2OutputFile(missingFolder, {1}); },
                    "cannot write " + missingFolder.string() + ".partial");
    // A folder in the way of the rename: the write fails and the temporary is gone.
    const auto blocked = dir.path() / "blocked.par2";
    // A regular file cannot be renamed over a directory, so the data is written in full and only
    // the last step fails. That is the path on which the temporary has to be cleaned up.
    std::filesystem::create_directories(blocked / "inside");
    expectToolError([&] { writePar2OutputFile(blocked, {1, 2, 3, 4}); }, "cannot replace " + blocked.string());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocked.par2.partial"));
    expectToolError([&] { readWholeFile(dir.path() / "nothing"); }, "cannot open " + (dir.path() / "nothing").string());
    // Neither a pipe nor a terminal is opened: either would wait for input without end.
    ASSERT_EQ(mkfifo((dir.path() / "pipe.par2").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/tty", dir.path() / "terminal.par2");
    for (const char* name : {"pipe.par2", "terminal.par2"}) {
        expectToolError([&] { readWholeFile(dir.path() / name); }, "cannot open " + (dir.path() / name).string());
    }
}

TEST(Par2Progress, MapsASetsPercentOntoTheWholeRun) {
    core::ProgressThrottle throttle;
    const std::uint64_t total = 4;
    // Set 1, counted from 0, of 4 covers 25 to 50 percent of the run. Half of it gives (1 + 0.5) /
    // 4 = 37.5, and its end gives 50.
    Par2ProgressReporter reporter{1, total, throttle};
    reporter(50.0);
    EXPECT_DOUBLE_EQ(throttle.lastPct, 37.5);
    reporter(50.05);  // a rise of 0.0125 points: held back
    EXPECT_DOUBLE_EQ(throttle.lastPct, 37.5);
    reporter(100.0);
    EXPECT_DOUBLE_EQ(throttle.lastPct, 50.0);
}

}  // namespace
}  // namespace ovl::integrity::par2
