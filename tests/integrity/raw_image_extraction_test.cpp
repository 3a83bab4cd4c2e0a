#include "integrity/raw_image_extraction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "archive/frame_index.h"
#include "archive/manifest_reader.h"
#include "archive/manifest_writer.h"
#include "core/control.h"
#include "core/digest.h"
#include "platform/folder_boundary.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"
#include "test_support/zstd_chunks.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::TempDir;

constexpr std::uint64_t kSpan = 1024 * 1024;
constexpr std::uint64_t kChunk = 4 * 1024 * 1024;

test::TestArchiveOptions archiveOptions() {
    test::TestArchiveOptions options;  // four chunks of four 1 MiB frames, the last one short
    options.par2 = false;
    options.guides = false;
    options.checksumList = false;
    return options;
}

std::vector<std::uint8_t> originalImage(const test::TestArchiveOptions& options = archiveOptions()) {
    std::vector<std::uint8_t> image;
    for (std::size_t i = 0; i * options.chunkSize < options.rawSize; ++i) {
        const auto raw = test::testArchiveChunkRaw(options, i);
        image.insert(image.end(), raw.begin(), raw.end());
    }
    return image;
}

std::vector<std::uint8_t> withZeros(std::vector<std::uint8_t> image, std::uint64_t from, std::uint64_t length) {
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(from),
              image.begin() + static_cast<std::ptrdiff_t>(from + length), 0);
    return image;
}

std::vector<std::string> folderNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void flipByte(const fs::path& file, std::uint64_t offset) {
    std::vector<std::uint8_t> bytes = test::readFileBytes(file);
    bytes.at(static_cast<std::size_t>(offset)) ^= 0x40;
    test::writeBytes(file, bytes);
}

class RawImageExtraction : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        pristine_ = new test::TestArchive(test::buildTestArchive(folder_->path() / "pristine", archiveOptions()));
        image_ = new std::vector<std::uint8_t>(originalImage());
    }
    static void TearDownTestSuite() {
        delete image_;
        delete pristine_;
        delete folder_;
    }
    fs::path copyArchive() {
        const fs::path dir = work_.path() / "archive";
        fs::copy(pristine_->dir, dir, fs::copy_options::recursive);
        return dir;
    }
    fs::path out() const { return work_.path() / "out" / "disk.img"; }
    void SetUp() override { fs::create_directories(work_.path() / "out"); }
    static const archive::ArchiveManifest& manifest() { return pristine_->manifest; }
    static const std::vector<std::uint8_t>& image() { return *image_; }
    // The frame of the pristine archive's index: chunk `chunk`, frame `frame`.
    static archive::FrameIndexEntry frameOf(std::size_t chunk, std::size_t frame) {
        const auto index = archive::buildFrameIndex(pristine_->dir, manifest());
        std::size_t n = 0;
        for (const auto& entry : index) {
            if (entry.chunk_file != manifest().chunks.at(chunk).filename) continue;
            if (n++ == frame) return entry;
        }
        throw std::runtime_error("no such frame");
    }

    TempDir work_;
    static TempDir* folder_;
    static test::TestArchive* pristine_;
    static std::vector<std::uint8_t>* image_;
};

TempDir* RawImageExtraction::folder_ = nullptr;
test::TestArchive* RawImageExtraction::pristine_ = nullptr;
std::vector<std::uint8_t>* RawImageExtraction::image_ = nullptr;

TEST_F(RawImageExtraction, PlainExtractionReplacesAnExistingOutputWithTheImage) {
    test::writeBytes(out(), std::vector<std::uint8_t>(5 << 20, 0xEE));  // longer than the image
    EXPECT_EQ(extractRawImage(pristine_->dir, out(), nullptr), out());
    EXPECT_EQ(test::readFileBytes(out()), image());
    EXPECT_EQ(folderNames(out().parent_path()), std::vector<std::string>{"disk.img"});  // no temporary, no gaps file
}

TEST_F(RawImageExtraction, SalvageOfAnIntactArchiveMatchesThePlainImage) {
    SalvageReport report;
    report.framesLost = 9;  // reset by the extraction
    extractRawImage(pristine_->dir, out(), &report);
    EXPECT_EQ(test::readFileBytes(out()), image());
    EXPECT_EQ(report.chunksDamaged, 0u);
    EXPECT_EQ(report.framesLost, 0u);
    EXPECT_EQ(report.bytesLost, 0u);
    EXPECT_TRUE(report.imageHashMatches);
    EXPECT_TRUE(report.gaps.empty());
    EXPECT_EQ(report.gapsFile, out().string() + ".salvage-gaps.txt");
    const auto text = test::readFileBytes(report.gapsFile);
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "# Ostrandvale salvage: stretches of the image that could not be decoded\n"
              "# and are zeros in the output. Columns: raw_offset raw_length chunk frame reason\n"
              "# no gaps: every frame decoded\n");
}

// One byte flipped inside frame 1 of chunk 2. Whatever image.index says, only that frame is lost
// and every other byte keeps its offset.
TEST_F(RawImageExtraction, SalvageLosesOnlyTheDamagedFrameWhateverTheIndexSays) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> index;
    };
    const Case cases[] = {
        {"index intact", [](const fs::path&) {}},
        {"index deleted", [](const fs::path& dir) { fs::remove(dir / "image.index"); }},
        {"index unreadable",
         [](const fs::path& dir) {
             test::writeBytes(dir / "image.index", {'x', ' ', '1', '\n'});
         }},
        {"index lies about a length",
         [](const fs::path& dir) {
             auto entries = archive::readFrameIndex(dir, archive::readManifest(dir));
             entries.at(4).raw_length += 512;  // chunk 2, frame 0: would shift every later byte
             archive::writeFrameIndex(dir, entries);
         }},
        {"index lies about an offset",
         [](const fs::path& dir) {
             auto entries = archive::readFrameIndex(dir, archive::readManifest(dir));
             entries.at(5).compressed_offset += 1;
             archive::writeFrameIndex(dir, entries);
         }},
        {"index lists frames past the chunk's end",
         [](const fs::path& dir) {
             auto entries = archive::readFrameIndex(dir, archive::readManifest(dir));
             entries.at(7).compressed_length += 1 << 20;
             archive::writeFrameIndex(dir, entries);
         }},
    };
    const archive::FrameIndexEntry lost = frameOf(1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = copyArchive();
        flipByte(dir / lost.chunk_file, lost.compressed_offset + lost.compressed_length / 2);
        c.index(dir);

        SalvageReport report;
        extractRawImage(dir, out(), &report);
        EXPECT_EQ(test::readFileBytes(out()), withZeros(image(), lost.raw_offset, lost.raw_length));
        EXPECT_EQ(report.chunksDamaged, 1u);
        EXPECT_EQ(report.framesLost, 1u);
        EXPECT_EQ(report.bytesLost, kSpan);
        EXPECT_FALSE(report.imageHashMatches);
        ASSERT_EQ(report.gaps.size(), 1u);
        EXPECT_EQ(report.gaps[0].chunk, lost.chunk_file);
        EXPECT_EQ(report.gaps[0].frame, 1u);
        EXPECT_EQ(report.gaps[0].rawOffset, kChunk + kSpan);
        EXPECT_EQ(report.gaps[0].rawLength, kSpan);
        EXPECT_EQ(report.gaps[0].reason.rfind("frame does not decode: ", 0), 0u) << report.gaps[0].reason;
        // The frames that decoded are not shown to be in their places: the chunk's hash differs.
        EXPECT_EQ(report.unprovenChunks, std::vector<std::string>{lost.chunk_file});
        const auto text = test::readFileBytes(report.gapsFile);
        const std::string gaps(text.begin(), text.end());
        EXPECT_NE(gaps.find("\n" + std::to_string(kChunk + kSpan) + " " + std::to_string(kSpan) +
                            " image.img.zst.part0002 1 frame does not decode: "),
                  std::string::npos);
        EXPECT_TRUE(
            gaps.ends_with("\n# image.img.zst.part0002: the chunk does not match its recorded SHA-256, so the "
                           "frames that decoded may be out of place; check the rebuilt image against "
                           "raw_image_sha256; the image's SHA-256 does not match raw_image_sha256\n"))
            << gaps;
        fs::remove_all(dir);
    }
}

// Frames moved whole inside chunk 2 each decode in another frame's place: salvage cannot tell
// which place is whose, so it loses nothing but names the chunk, whose hash differs, in the log
// and in the gaps file, with whether the image's hash matches. A chunk that differs only in its
// seek table is named too, and there the image's hash says its frames are in place.
TEST_F(RawImageExtraction, SalvageNamesAChunkThatDiffersFromItsRecordThoughEveryFrameDecoded) {
    using Bytes = std::vector<std::uint8_t>;
    const auto span = [](const Bytes& bytes, const archive::FrameIndexEntry& frame) {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(frame.compressed_offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(frame.compressed_offset + frame.compressed_length));
    };
    // The chunk rebuilt from its frames in another order, its seek table kept at the end.
    const auto reordered = [&](const Bytes& bytes, std::initializer_list<std::size_t> order) {
        Bytes result;
        for (const std::size_t n : order) {
            const Bytes frame = span(bytes, frameOf(1, n));
            result.insert(result.end(), frame.begin(), frame.end());
        }
        const archive::FrameIndexEntry last = frameOf(1, 3);
        result.insert(result.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(last.compressed_offset + last.compressed_length),
                      bytes.end());
        return result;
    };
    const auto raw = [&](std::initializer_list<std::size_t> order) {
        Bytes result(image().begin(), image().begin() + static_cast<std::ptrdiff_t>(kChunk));
        for (const std::size_t n : order) {
            const auto from = image().begin() + static_cast<std::ptrdiff_t>(kChunk + n * kSpan);
            result.insert(result.end(), from, from + static_cast<std::ptrdiff_t>(kSpan));
        }
        result.insert(result.end(), image().begin() + static_cast<std::ptrdiff_t>(2 * kChunk), image().end());
        return result;
    };
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes&)> change;
        Bytes expected;  // the salvaged image
        bool imageMatches;
    };
    const Case cases[] = {
        {"frames 0 and 1 swapped, the seek table changed too",
         [&](const Bytes& b) {
             // A table that still described the chunk would place the two by their old lengths.
             Bytes swapped = reordered(b, {1, 0, 2, 3});
             swapped.at(swapped.size() - 12) ^= 0x01;
             return swapped;
         },
         raw({1, 0, 2, 3}), false},
        {"frame 2 cut, frame 1 doubled",
         [&](const Bytes& b) {
             return reordered(b, {0, 1, 1, 3});
         },
         raw({0, 1, 1, 3}), false},
        {"a byte of the seek table changed",
         [](Bytes b) {
             b.at(b.size() - 12) ^= 0x01;  // the last frame's decompressed size
             return b;
         },
         image(), true},
    };
    const std::string part2 = manifest().chunks.at(1).filename;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = copyArchive();
        // Without the index the frames come from walking their headers, whatever their lengths.
        fs::remove(dir / "image.index");
        test::writeBytes(dir / part2, c.change(test::readFileBytes(dir / part2)));

        SalvageReport report;
        extractRawImage(dir, out(), &report);
        EXPECT_EQ(test::readFileBytes(out()), c.expected);
        EXPECT_EQ(report.chunksDamaged, 1u);
        EXPECT_EQ(report.framesLost, 0u);
        EXPECT_TRUE(report.gaps.empty());
        EXPECT_EQ(report.imageHashMatches, c.imageMatches);
        EXPECT_EQ(report.unprovenChunks, std::vector<std::string>{part2});
        const auto text = test::readFileBytes(report.gapsFile);
        EXPECT_EQ(std::string(text.begin(), text.end()),
                  "# Ostrandvale salvage: stretches of the image that could not be decoded\n"
                  "# and are zeros in the output. Columns: raw_offset raw_length chunk frame reason\n"
                  "# no gaps: every frame decoded\n"
                  "# " +
                      part2 +
                      ": the chunk does not match its recorded SHA-256, so the frames that decoded may be out of "
                      "place; check the rebuilt image against raw_image_sha256; the image's SHA-256 " +
                      (c.imageMatches ? "matches" : "does not match") + " raw_image_sha256\n");
        fs::remove_all(dir);
    }
}

// Salvage takes every frame that decodes whatever the chunk's recorded hash says: a chunk whose
// record was made over a damaged frame loses that frame alone (a plain extraction refuses it),
// and a chunk that matches its record is placed by its own frame headers, not by an index that
// gives two of its frames each other's lengths.
TEST_F(RawImageExtraction, SalvageKeepsEveryFrameThatDecodesWhateverTheRecordedHashSays) {
    const archive::FrameIndexEntry bad = frameOf(1, 1);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool frameLost;
    };
    const Case cases[] = {
        {"hash recorded over a damaged frame",
         [&](const fs::path& dir) {
             flipByte(dir / bad.chunk_file, bad.compressed_offset + bad.compressed_length / 2);
             archive::ArchiveManifest m = manifest();
             const auto bytes = test::readFileBytes(dir / bad.chunk_file);
             m.chunks.at(1).sha256 = core::sha256Hex(bytes.data(), bytes.size());
             archive::writeManifest(dir, m);
         },
         true},
        {"intact chunk, the index gives frames 0 and 1 each other's lengths",
         [](const fs::path& dir) {
             auto entries = archive::readFrameIndex(dir, archive::readManifest(dir));
             ASSERT_NE(entries.at(4).compressed_length, entries.at(5).compressed_length);
             std::swap(entries.at(4).compressed_length, entries.at(5).compressed_length);
             entries.at(5).compressed_offset = entries.at(4).compressed_length;
             archive::writeFrameIndex(dir, entries);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = copyArchive();
        c.change(dir);
        if (c.frameLost) {
            EXPECT_EQ(errorOf([&] { extractRawImage(dir, out(), nullptr); }).rfind("ZSTD_decompressStream: ", 0), 0u);
        }

        SalvageReport report;
        extractRawImage(dir, out(), &report);
        EXPECT_EQ(test::readFileBytes(out()),
                  c.frameLost ? withZeros(image(), bad.raw_offset, bad.raw_length) : image());
        EXPECT_EQ(report.chunksDamaged, c.frameLost ? 1u : 0u);
        EXPECT_EQ(report.framesLost, c.frameLost ? 1u : 0u);
        EXPECT_EQ(report.imageHashMatches, !c.frameLost);
        EXPECT_TRUE(report.unprovenChunks.empty());
        if (c.frameLost) {
            ASSERT_EQ(report.gaps.size(), 1u);
            EXPECT_EQ(report.gaps[0].chunk, bad.chunk_file);
            EXPECT_EQ(report.gaps[0].frame, 1u);
            EXPECT_EQ(report.gaps[0].rawOffset, bad.raw_offset);
            EXPECT_EQ(report.gaps[0].reason.rfind("frame does not decode: ", 0), 0u) << report.gaps[0].reason;
        } else {
            EXPECT_TRUE(report.gaps.empty());
        }
        fs::remove_all(dir);
    }
}

// A plain extraction that meets a chunk it cannot decode begins with the decoder's own words, then
// names the chunk file, the frame (as salvage numbers them) and where that frame starts, says how
// to go on, and leaves no output. A chunk cut short inside a frame is named itself, not the next
// chunk whose bytes would follow.
TEST_F(RawImageExtraction, PlainExtractionOfADamagedChunkNamesItsFrameAndLeavesNoOutput) {
    const struct {
        const char* name;
        std::size_t chunk;
        std::size_t frame;
        bool cut;  // the file ends halfway through the frame; otherwise a byte is flipped in it
    } cases[] = {
        {"first frame of the first chunk", 0, 0, false},
        {"second frame of the second chunk", 1, 1, false},
        {"third chunk cut inside its third frame", 2, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = copyArchive();
        const archive::FrameIndexEntry damaged = frameOf(c.chunk, c.frame);
        const fs::path chunk = dir / damaged.chunk_file;
        const std::uint64_t halfway = damaged.compressed_offset + damaged.compressed_length / 2;
        if (c.cut) {
            fs::resize_file(chunk, halfway);
        } else {
            flipByte(chunk, halfway);
        }
        test::writeBytes(out(), {1, 2, 3});
        const std::string error = errorOf([&] { extractRawImage(dir, out(), nullptr); });
        const std::string advice = "frame " + std::to_string(c.frame) + " (at byte " +
                                   std::to_string(damaged.compressed_offset) +
                                   " of the file): run \"ostrandvale-cli repair " + dir.string() +
                                   "\" to rebuild it, or \"ostrandvale-cli extract " + dir.string() +
                                   " <output.img> --salvage\" to take what still decodes";
        if (c.cut) {
            EXPECT_EQ(error, "chunk file " + chunk.string() + " ends inside " + advice + " (the frame is cut short)");
        } else {
            // "ZSTD_decompressStream: " and the library's error name, then where and what next.
            const std::string start = "ZSTD_decompressStream: ";
            const std::string where = " in chunk file " + chunk.string() + " at " + advice;
            ASSERT_EQ(error.substr(0, start.size()), start) << error;
            ASSERT_GT(error.size(), start.size() + where.size()) << error;
            EXPECT_EQ(error.substr(error.size() - where.size()), where) << error;
            // The library's name of the fault: a word or a few, never empty.
            const std::string name = error.substr(start.size(), error.size() - start.size() - where.size());
            EXPECT_FALSE(name.empty() || name.find(':') != std::string::npos) << name;
        }
        EXPECT_EQ(test::readFileBytes(out()), (std::vector<std::uint8_t>{1, 2, 3}));  // the earlier file stays
        EXPECT_EQ(folderNames(out().parent_path()), std::vector<std::string>{"disk.img"});
        fs::remove_all(dir);
    }
}

// A chunk planted as a link to a good copy outside the archive is never read: a plain extraction
// fails with the refusal and leaves no output, a salvage zeros the chunk and names the refusal.
TEST_F(RawImageExtraction, AChunkPlantedAsALinkIsNotRead) {
    const fs::path dir = copyArchive();
    const std::string part2 = manifest().chunks[1].filename;
    fs::rename(dir / part2, work_.path() / part2);
    fs::create_symlink(work_.path() / part2, dir / part2);
    const platform::FolderBoundary boundary(dir);
    EXPECT_EQ(errorOf([&] { extractRawImage(dir, out(), nullptr); }), test::linkRefusal(dir / part2));
    EXPECT_EQ(folderNames(out().parent_path()), std::vector<std::string>{});

    SalvageReport report;
    extractRawImage(dir, out(), &report);
    EXPECT_EQ(test::readFileBytes(out()), withZeros(image(), kChunk, kChunk));
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_EQ(report.gaps[0].chunk, part2);
    EXPECT_EQ(report.gaps[0].reason, "chunk file cannot be opened (" + test::linkRefusal(dir / part2) + ")");
}

// With no index, a chunk whose seek table still describes it exactly is taken by that table: a
// frame whose header broke is lost alone. With the table gone too, the walk over the frame
// headers stops at the broken one, and that frame and every later one are zeros: where they
// start cannot be told.
TEST_F(RawImageExtraction, BrokenFrameHeaderLosesThatFrameOrEveryFrameFromIt) {
    const archive::FrameIndexEntry broken = frameOf(0, 2);
    for (const bool keepTable : {true, false}) {
        SCOPED_TRACE(keepTable ? "seek table kept" : "seek table cut off");
        const fs::path dir = copyArchive();
        fs::remove(dir / "image.index");
        flipByte(dir / broken.chunk_file, broken.compressed_offset);  // the frame's magic number
        if (!keepTable)
            fs::resize_file(dir / broken.chunk_file, frameOf(0, 3).compressed_offset + frameOf(0, 3).compressed_length);

        SalvageReport report;
        extractRawImage(dir, out(), &report);
        const std::uint64_t lost = keepTable ? kSpan : kChunk - 2 * kSpan;
        EXPECT_EQ(test::readFileBytes(out()), withZeros(image(), 2 * kSpan, lost));
        EXPECT_EQ(report.framesLost, keepTable ? 1u : 2u);
        EXPECT_EQ(report.bytesLost, lost);
        ASSERT_EQ(report.gaps.size(), 1u);
        EXPECT_EQ(report.gaps[0].frame, 2u);
        EXPECT_EQ(report.gaps[0].rawOffset, 2 * kSpan);
        EXPECT_EQ(report.gaps[0].rawLength, lost);
        const std::string reason = keepTable ? "frame does not decode: "
                                             : "the frame headers break off at byte " +
                                                   std::to_string(broken.compressed_offset) + " of the chunk file";
        EXPECT_EQ(report.gaps[0].reason.rfind(reason, 0), 0u) << report.gaps[0].reason;
        fs::remove_all(dir);
    }
}

// A chunk cut short inside frame 2: the index no longer fits inside the file, the walk stops at
// the cut, and the cut frame is lost whole with the rest of the chunk: not one byte its decoder
// gave before the cut is kept, for no checksum vouched for them.
TEST_F(RawImageExtraction, TruncatedChunkLosesTheCutFrameWhole) {
    const fs::path dir = copyArchive();
    const archive::FrameIndexEntry cut = frameOf(2, 2);
    fs::resize_file(dir / cut.chunk_file, cut.compressed_offset + cut.compressed_length / 2);

    SalvageReport report;
    extractRawImage(dir, out(), &report);
    ASSERT_EQ(report.gaps.size(), 1u);
    const SalvageGap& gap = report.gaps[0];
    EXPECT_EQ(gap.rawOffset, cut.raw_offset);
    EXPECT_EQ(gap.rawOffset + gap.rawLength, 3 * kChunk);
    EXPECT_EQ(gap.frame, 2u);
    EXPECT_EQ(test::readFileBytes(out()), withZeros(image(), gap.rawOffset, gap.rawLength));
    EXPECT_EQ(report.bytesLost, gap.rawLength);
    EXPECT_EQ(report.framesLost, 2u);
}

// Frames doubled, spliced in from elsewhere or cut in their middle no longer fall where
// image.index and the seek table put them, though every entry of both still lies inside the
// file: a list that does not reach the seek table is not used, and the frame headers place the
// frames. No frame lands in another's place, only a frame that decodes whole to its span is
// kept, and the gaps are exactly the zeros.
TEST_F(RawImageExtraction, FramesThatNoLongerFallWhereTheIndexSaysNeverTakeAnotherFramesPlace) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes longerRaw = test::sampleRawBytes(kSpan + 4096, 99);
    const Bytes longer = test::compressFrame(longerRaw.data(), longerRaw.size());
    const Bytes shorterRaw = test::sampleRawBytes(kSpan / 2, 98);
    const Bytes shorter = test::compressFrame(shorterRaw.data(), shorterRaw.size());
    const archive::FrameIndexEntry one = frameOf(1, 1);
    const auto at = [](Bytes& bytes, std::uint64_t offset) {
        return bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    };
    const auto replaceFrameOne = [&](const Bytes& frame) {
        return [&, frame](Bytes& bytes) {
            bytes.erase(at(bytes, one.compressed_offset), at(bytes, one.compressed_offset + one.compressed_length));
            bytes.insert(at(bytes, one.compressed_offset), frame.begin(), frame.end());
        };
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        std::uint64_t firstLost;  // frames of chunk 2 that must be zeros, from this one on
        std::uint64_t framesLost;
    };
    const Case cases[] = {
        {"frame 1 doubled",
         [&](Bytes& bytes) {
             const Bytes copy(at(bytes, one.compressed_offset),
                              at(bytes, one.compressed_offset + one.compressed_length));
             bytes.insert(at(bytes, one.compressed_offset), copy.begin(), copy.end());
         },
         0, 4},
        {"a longer frame in frame 1's place", replaceFrameOne(longer), 1, 1},
        {"a shorter frame in frame 1's place", replaceFrameOne(shorter), 1, 1},
        {"100 bytes cut from frame 1's middle",
         [&](Bytes& bytes) {
             const std::uint64_t middle = one.compressed_offset + one.compressed_length / 2;
             bytes.erase(at(bytes, middle), at(bytes, middle + 100));
         },
         1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = copyArchive();
        Bytes bytes = test::readFileBytes(dir / one.chunk_file);
        c.change(bytes);
        test::writeBytes(dir / one.chunk_file, bytes);

        SalvageReport report;
        extractRawImage(dir, out(), &report);
        const std::uint64_t from = kChunk + c.firstLost * kSpan;
        EXPECT_EQ(test::readFileBytes(out()), withZeros(image(), from, c.framesLost * kSpan));
        EXPECT_EQ(report.framesLost, c.framesLost);
        EXPECT_EQ(report.bytesLost, c.framesLost * kSpan);
        std::uint64_t next = from;
        for (const SalvageGap& gap : report.gaps) {
            EXPECT_EQ(gap.rawOffset, next) << gap.reason;
            next = gap.rawOffset + gap.rawLength;
        }
        EXPECT_EQ(next, from + c.framesLost * kSpan);
        EXPECT_FALSE(report.imageHashMatches);
        fs::remove_all(dir);
    }
}

// A frame cut out of a chunk whole leaves frames that each decode, one fewer than the chunk's
// coverage implies: taken one after another, every later frame would land a frame early, so
// the chunk is lost whole instead, with or without the index, and no byte of it is written wrong.
TEST_F(RawImageExtraction, AFrameCutOutWholeLosesTheChunkRatherThanShiftingItsFrames) {
    for (const bool keepIndex : {false, true}) {
        SCOPED_TRACE(keepIndex ? "with the index" : "without the index");
        const fs::path dir = copyArchive();
        if (!keepIndex) fs::remove(dir / "image.index");
        const archive::FrameIndexEntry cut = frameOf(1, 1);
        std::vector<std::uint8_t> bytes = test::readFileBytes(dir / cut.chunk_file);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(cut.compressed_offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(cut.compressed_offset + cut.compressed_length));
        test::writeBytes(dir / cut.chunk_file, bytes);

        SalvageReport report;
        extractRawImage(dir, out(), &report);
        EXPECT_EQ(test::readFileBytes(out()), withZeros(image(), kChunk, kChunk));
        ASSERT_EQ(report.gaps.size(), 1u);
        EXPECT_EQ(report.gaps[0].rawOffset, kChunk);
        EXPECT_EQ(report.gaps[0].rawLength, kChunk);
        EXPECT_EQ(report.bytesLost, kChunk);
        EXPECT_NE(report.gaps[0].reason.find("where its frames belong in the image cannot be told"), std::string::npos)
            << report.gaps[0].reason;
        fs::remove_all(dir);
    }
}

// A lost chunk file costs its own raw range only: one gap of zeros, every other byte kept, with
// or without the index. (A manifest without the chunk's hash is refused before any salvage.)
TEST_F(RawImageExtraction, MissingChunkIsOneGapOfZerosAndTheRestIsKept) {
    struct Case {
        const char* name;
        bool keepIndex;
    };
    const Case cases[] = {{"index intact", true}, {"index deleted", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = copyArchive();
        const archive::ChunkRecord& lost = manifest().chunks.at(1);
        fs::remove(dir / lost.filename);
        if (!c.keepIndex) fs::remove(dir / "image.index");
        SalvageReport report;
        extractRawImage(dir, out(), &report);
        EXPECT_EQ(test::readFileBytes(out()), withZeros(image(), kChunk, kChunk));
        EXPECT_EQ(report.gaps, (std::vector<SalvageGap>{{lost.filename, 0, kChunk, kChunk, "missing chunk file"}}));
        EXPECT_EQ(report.chunksDamaged, 1u);
        EXPECT_EQ(report.framesLost, kChunk / kSpan);
        EXPECT_EQ(report.bytesLost, kChunk);
        EXPECT_FALSE(report.imageHashMatches);
        EXPECT_TRUE(report.unprovenChunks.empty());  // no frame of it decoded
        const auto text = test::readFileBytes(report.gapsFile);
        EXPECT_NE(std::string(text.begin(), text.end())
                      .find("\n" + std::to_string(kChunk) + " " + std::to_string(kChunk) + " " + lost.filename +
                            " 0 missing chunk file\n"),
                  std::string::npos);
        fs::remove_all(dir);
    }
}

TEST_F(RawImageExtraction, FailuresEndTheExtractionWithTheirMessage) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, archive::ArchiveManifest&)> change;
        bool salvage;
        std::string expected;  // the message begins with this
    };
    const std::string part2 = "image.img.zst.part0002";
    const Case cases[] = {
        {"missing chunk", [&](const fs::path& dir, archive::ArchiveManifest&) { fs::remove(dir / part2); }, false,
         "cannot open chunk: "},
        {"damaged chunk without a recorded hash is never salvaged",
         [&](const fs::path& dir, archive::ArchiveManifest& m) {
             m.chunks.at(1).sha256.clear();
             flipByte(dir / part2, 3000);
         },
         true, "invalid manifest.toml in {dir}: chunk 2 SHA-256 must be exactly 64 hexadecimal characters"},
        {"size differs from the chunks",
         [](const fs::path&, archive::ArchiveManifest& m) { m.integrity.raw_image_size += 1; }, false,
         "invalid manifest.toml in {dir}: archive chunk raw byte total does not match raw_image_size"},
        {"size differs",
         [](const fs::path&, archive::ArchiveManifest& m) {
             m.integrity.raw_image_size += 1;
             m.chunks.back().raw_covered += 1;
         },
         false,
         "decompressed size mismatch: expected " + std::to_string(archiveOptions().rawSize + 1) + " got " +
             std::to_string(archiveOptions().rawSize)},
        {"no image hash", [](const fs::path&, archive::ArchiveManifest& m) { m.integrity.raw_image_sha256.clear(); },
         false, "invalid manifest.toml in {dir}: archive raw image SHA-256 must be exactly 64 hexadecimal characters"},
        {"image hash differs",
         [](const fs::path&, archive::ArchiveManifest& m) { m.integrity.raw_image_sha256 = std::string(64, '0'); },
         false, "decompressed SHA-256 mismatch: manifest says " + std::string(64, '0') + " got "},
        {"chunk outside the archive",
         [](const fs::path&, archive::ArchiveManifest& m) { m.chunks.at(0).filename = "../elsewhere.zst"; }, true,
         "invalid manifest.toml in {dir}: chunk 1 filename contains a traversal path component"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = copyArchive();
        archive::ArchiveManifest m = manifest();
        c.change(dir, m);
        archive::writeManifest(dir, m);
        SalvageReport report;
        const std::string error = errorOf([&] { extractRawImage(dir, out(), c.salvage ? &report : nullptr); });
        std::string expected = c.expected;
        if (const std::size_t at = expected.find("{dir}"); at != std::string::npos) {
            expected.replace(at, 5, dir.string());
        }
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        EXPECT_TRUE(fs::is_empty(out().parent_path()));
        fs::remove_all(dir);
    }
}

// Without a lost frame a salvage still says when the image is not the one the manifest names.
TEST_F(RawImageExtraction, SalvageReportsAnImageHashMismatchWithoutFailing) {
    const fs::path dir = copyArchive();
    archive::ArchiveManifest m = manifest();
    m.integrity.raw_image_sha256 = std::string(64, 'a');
    archive::writeManifest(dir, m);
    SalvageReport report;
    extractRawImage(dir, out(), &report);
    EXPECT_FALSE(report.imageHashMatches);
    EXPECT_EQ(report.framesLost, 0u);
    EXPECT_EQ(test::readFileBytes(out()), image());
}

TEST_F(RawImageExtraction, OutputThatIsNoRegularFileIsRefused) {
    fs::create_directories(out());
    EXPECT_EQ(errorOf([&] { extractRawImage(pristine_->dir, out(), nullptr); }),
              "failed to open output file: " + out().string() + " (not a regular file)");
    EXPECT_TRUE(fs::is_directory(out()));
}

// An image many times the blocks the output keeps in flight, in frames larger than a block,
// each chunk ending in a short frame: every byte lands at its offset whether the chunks are
// streamed or taken frame by frame.
TEST(RawImageExtractionOfALargeImage, EveryFrameSizeComesOutWhole) {
    test::TestArchiveOptions options = archiveOptions();
    options.rawSize = (std::uint64_t{37} << 20) + 12345;
    options.chunkSize = std::uint64_t{16} << 20;
    options.frameSpan = std::uint64_t{5} << 20;
    TempDir folder;
    const test::TestArchive archive = test::buildTestArchive(folder.path() / "archive", options);
    const std::vector<std::uint8_t> image = originalImage(options);
    const auto index = archive::buildFrameIndex(archive.dir, archive.manifest);
    const archive::FrameIndexEntry& lost = index.at(4);  // chunk 1, frame 0
    ASSERT_EQ(lost.chunk_file, archive.manifest.chunks.at(1).filename);
    struct Case {
        const char* name;
        bool salvage;
        bool damage;
    };
    for (const Case c : {Case{"streamed", false, false}, Case{"salvage, intact", true, false},
                         Case{"salvage, one frame lost", true, true}}) {
        SCOPED_TRACE(c.name);
        if (c.damage) flipByte(archive.dir / lost.chunk_file, lost.compressed_offset + lost.compressed_length / 2);
        SalvageReport report;
        const fs::path output = folder.path() / "disk.img";
        extractRawImage(archive.dir, output, c.salvage ? &report : nullptr);
        const bool same =
            test::readFileBytes(output) == (c.damage ? withZeros(image, lost.raw_offset, lost.raw_length) : image);
        EXPECT_TRUE(same);
        EXPECT_EQ(report.framesLost, c.damage ? 1u : 0u);
    }
}

// Two chunks, the first one's file lost, a frame header broken in the second and its seek table
// cut off: image.index still lists the lost chunk's frames, and it alone places the second
// chunk's frames after the broken one. Read, it costs the lost chunk and the broken frame only.
TEST(RawImageExtractionWithALostChunk, TheIndexStillPlacesTheOtherChunksFrames) {
    test::TestArchiveOptions options = archiveOptions();
    options.chunkSize = 8 * kSpan;  // eight frames, then three
    options.rawSize = 11 * kSpan;
    options.checksumList = true;  // the index is taken only as MANIFEST.sha256 lists it
    TempDir folder;
    const test::TestArchive archive = test::buildTestArchive(folder.path() / "archive", options);
    const auto index = archive::buildFrameIndex(archive.dir, archive.manifest);
    ASSERT_EQ(index.size(), 11u);
    const archive::FrameIndexEntry& broken = index.at(9);  // the second chunk's frame 1
    const archive::FrameIndexEntry& last = index.at(10);
    fs::remove(archive.dir / archive.manifest.chunks.at(0).filename);
    flipByte(archive.dir / broken.chunk_file, broken.compressed_offset);  // the frame's magic number
    fs::resize_file(archive.dir / broken.chunk_file, last.compressed_offset + last.compressed_length);

    SalvageReport report;
    extractRawImage(archive.dir, folder.path() / "disk.img", &report);
    EXPECT_EQ(test::readFileBytes(folder.path() / "disk.img"),
              withZeros(withZeros(originalImage(options), 0, 8 * kSpan), broken.raw_offset, kSpan));
    EXPECT_EQ(report.framesLost, 9u);
    EXPECT_EQ(report.bytesLost, 9 * kSpan);
    ASSERT_EQ(report.gaps.size(), 2u);
    EXPECT_EQ(report.gaps[1].chunk, broken.chunk_file);
    EXPECT_EQ(report.gaps[1].frame, 1u);
    EXPECT_EQ(report.gaps[1].rawLength, kSpan);
}

// In a child: extracts with a cancel asked for once the temporary beside the output appears
// (the extraction is writing); 0 when it ended cancelled with nothing named complete, the
// temporary gone and the earlier output left as it was.
int extractCancelledMidway(const fs::path& archiveDir, const fs::path& output, bool salvage, const fs::path& control) {
    core::setControlDirectory(control);
    test::writeBytes(output, {1, 2, 3});
    std::thread canceller([&] {
        while (std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()) < 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::ofstream(control / "cancel").put('x');
    });
    SalvageReport report;
    std::string error;
    try {
        extractRawImage(archiveDir, output, salvage ? &report : nullptr);
    } catch (const CancelledError& e) {
        error = e.what();
    }
    canceller.join();
    const bool ok = error.rfind("cancelled by user during ", 0) == 0 &&
                    folderNames(output.parent_path()) == std::vector<std::string>{"disk.img"} &&
                    test::readFileBytes(output) == std::vector<std::uint8_t>{1, 2, 3};
    return ok ? 0 : 2;
}

TEST(RawImageExtractionDeathTest, ACancelMidwayLeavesNothingNamedComplete) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TestArchiveOptions options = archiveOptions();
    options.rawSize = (std::uint64_t{37} << 20) + 12345;
    options.chunkSize = std::uint64_t{16} << 20;
    options.frameSpan = std::uint64_t{1} << 20;
    TempDir folder;
    const test::TestArchive archive = test::buildTestArchive(folder.path() / "archive", options);
    const archive::FrameIndexEntry damaged =
        archive::buildFrameIndex(archive.dir, archive.manifest).at(20);  // chunk 1, frame 4
    for (const bool salvage : {false, true}) {
        SCOPED_TRACE(salvage ? "salvage, a damaged chunk" : "plain");
        if (salvage)
            flipByte(archive.dir / damaged.chunk_file, damaged.compressed_offset + damaged.compressed_length / 2);
        TempDir control;
        TempDir out;
        EXPECT_EXIT(std::exit(extractCancelledMidway(archive.dir, out.path() / "disk.img", salvage, control.path())),
                    ::testing::ExitedWithCode(0), "");
    }
}

// 23 raw bytes in frames of 10: three frames of 10, 10 and 3 raw bytes, whose 15 compressed bytes
// end where the seek table starts.
TEST(FrameListDescribesChunk, OnlyAnExactLayoutIsTrusted) {
    const std::vector<archive::FrameIndexEntry> sound = {
        {"c", 100, 10, 0, 5}, {"c", 110, 10, 5, 6}, {"c", 120, 3, 11, 4}};
    struct Case {
        const char* name;
        std::function<void(std::vector<archive::FrameIndexEntry>&)> change;
        std::uint64_t framesEnd;
        bool trusted;
    };
    const Case cases[] = {
        {"sound", [](auto&) {}, 15, true},
        {"none", [](auto& e) { e.clear(); }, 15, false},
        {"raw gap", [](auto& e) { e[1].raw_offset += 1; }, 15, false},
        {"starts elsewhere", [](auto& e) { e[0].raw_offset = 0; }, 15, false},
        {"compressed overlap", [](auto& e) { e[2].compressed_offset -= 1; }, 15, false},
        {"sum short", [](auto& e) { e.pop_back(); }, 15, false},
        {"sum long", [](auto& e) { e[2].raw_length += 1; }, 15, false},
        {"past the file's end", [](auto& e) { e[2].compressed_length = 5; }, 15, false},
        {"empty frame", [](auto& e) { e[2].raw_length = 0; }, 15, false},
        {"huge length wraps nothing", [](auto& e) { e[1].raw_length = UINT64_MAX - 5; }, 15, false},
        {"ends before the seek table", [](auto&) {}, 16, false},
        {"ends before the file's end", [](auto& e) { e[2].compressed_length = 3; }, 15, false},
        {"raw lengths other than the frame span's",
         [](auto& e) {
             e[0].raw_length = 9;
             e[1].raw_offset = 109;
             e[1].raw_length = 11;
         },
         15, false},
        {"one frame more than the span gives",
         [](auto& e) {
             e[2].raw_length = 2;
             e.push_back({"c", 122, 1, 15, 1});
         },
         16, false},
    };
    for (const Case& c : cases) {
        std::vector<archive::FrameIndexEntry> entries = sound;
        c.change(entries);
        EXPECT_EQ(frameListDescribesChunk(entries, 100, 23, 10, c.framesEnd), c.trusted) << c.name;
    }
    // No frame span: one frame for the whole chunk.
    EXPECT_TRUE(frameListDescribesChunk({{"c", 0, 23, 0, 15}}, 0, 23, 0, 15));
    EXPECT_FALSE(frameListDescribesChunk(sound, 100, 23, 0, 15));
}

}  // namespace
}  // namespace ovl::integrity
