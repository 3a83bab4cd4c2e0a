#include "integrity/archive_verification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "archive/checksum_list.h"
#include "archive/frame_index.h"
#include "archive/manifest_reader.h"
#include "archive/manifest_writer.h"
#include "base/tool_error.h"
#include "core/control.h"
#include "core/log.h"
#include "integrity/par2_driver.h"
#include "integrity/raw_image_extraction.h"
#include "platform/folder_boundary.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/par2_packet_damage.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::errorOf;

// One pristine archive per suite, built with `Suite::options()`; each case works on its own copy.
template <typename Suite>
class PristineArchiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        pristine_ = new test::TestArchive(test::buildTestArchive(folder_->path() / "pristine", Suite::options()));
    }
    static void TearDownTestSuite() {
        delete pristine_;
        delete folder_;
    }
    fs::path copyArchive(const std::string& name) {
        const fs::path dir = work_.path() / name;
        fs::copy(pristine_->dir, dir, fs::copy_options::recursive);
        return dir;
    }
    // A copy damaged by `damage`, its MANIFEST.sha256 written afresh when `relist` (so that only
    // the checks after the file hashes can see the damage).
    fs::path damagedCopy(const std::string& name, const std::function<void(const fs::path&)>& damage, bool relist) {
        const fs::path dir = copyArchive(name);
        damage(dir);
        if (relist) archive::buildChecksumListUnguarded(dir);
        return dir;
    }
    static const archive::ArchiveManifest& manifest() { return pristine_->manifest; }

    TempDir work_;
    static inline TempDir* folder_ = nullptr;
    static inline test::TestArchive* pristine_ = nullptr;
};

class ArchiveVerification : public PristineArchiveTest<ArchiveVerification> {
public:
    static test::TestArchiveOptions options() { return {}; }
};

void flipByte(const fs::path& file, std::uint64_t offset) {
    std::vector<std::uint8_t> bytes = test::readFileBytes(file);
    bytes.at(static_cast<std::size_t>(offset)) ^= 0x40;
    test::writeBytes(file, bytes);
}

void removeVolumes(const fs::path& dir, const std::string& chunk) {
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(chunk + ".vol", 0) == 0) doomed.push_back(entry.path());
    }
    ASSERT_FALSE(doomed.empty());
    for (const auto& path : doomed) fs::remove(path);
}

void editManifest(const fs::path& dir, const std::function<void(archive::ArchiveManifest&)>& edit) {
    archive::ArchiveManifest m = archive::readManifest(dir);
    edit(m);
    archive::writeManifest(dir, m);
}

TEST_F(ArchiveVerification, IntactArchivePassesEveryCheck) {
    const fs::path dir = copyArchive("a");
    const VerifyResult quick = runVerify(dir, false);
    EXPECT_EQ(quick.par2_sets, 4u);
    EXPECT_EQ(quick.par2_healthy, 4u);
    EXPECT_FALSE(quick.raw_image_verified);
    EXPECT_EQ(quick.signature, "unsigned");
    EXPECT_TRUE(quick.frame_index_present);
    EXPECT_TRUE(quick.frame_index_matches);
    EXPECT_EQ(quick.frame_count, 13u);  // 4 + 4 + 4 + 1 frames of 256 KiB
    EXPECT_EQ(quick.seek_tables_checked, 4u);
    // chunks, par2 files (base + volumes), manifest, index, README, RECOVERY
    std::uint64_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename() != "MANIFEST.sha256") ++files;
    }
    EXPECT_EQ(quick.files_checked, files);

    const VerifyResult full = runVerify(dir, true);
    EXPECT_TRUE(full.raw_image_verified);
}

// However the folder is spelled, each of its sets is counted and checked once.
TEST_F(ArchiveVerification, EachSetCountsOnceHoweverTheFolderIsSpelled) {
    const fs::path dir = copyArchive("a");
    for (const char* tail : {"/", "//", "/."}) {
        const VerifyResult result = runVerify(dir.string() + tail, false);
        EXPECT_EQ(result.par2_sets, 4u) << tail;
        EXPECT_EQ(result.par2_healthy, 4u) << tail;
    }
}

// Each damage with the message that ends the pass. "relist" rebuilds MANIFEST.sha256 after the
// damage, as someone covering their tracks would, so that the later checks are reached.
TEST_F(ArchiveVerification, EachDamageFailsWithItsMessage) {
    const std::string part1 = "image.img.zst.part0001";
    const std::string part2 = "image.img.zst.part0002";
    const auto changeIndexLine = [&](const fs::path& d) {
        std::string text = test::readFileText(d / "image.index");
        const std::string line = part1 + " 1048576 ";
        const std::size_t at = text.find(line);
        text.replace(at, line.size(), part1 + " 1048577 ");
        test::writeText(d / "image.index", text);
    };
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool relist;
        bool full;
        std::string message;  // a prefix of the message
    } cases[] = {
        {"flipped chunk byte", [&](auto& d) { flipByte(d / part2, 100); }, false, false,
         "SHA-256 mismatch for " + part2 + " (expected "},
        {"flipped chunk byte relisted", [&](auto& d) { flipByte(d / part2, 100); }, true, false,
         "PAR2 verification failed: 3/4 sets healthy"},
        {"missing chunk", [&](auto& d) { fs::remove(d / part2); }, false, false,
         "missing chunk file: {dir}/" + part2 +
             "; run \"ostrandvale-cli repair {dir}\" to rebuild it from its PAR2 set, "
             "or add --replica <copy of this archive> to take it from a replica"},
        // Left out of the list too, it is still named for what it is.
        {"missing chunk relisted", [&](auto& d) { fs::remove(d / part2); }, true, false, "missing chunk file: {dir}/"},
        {"missing PAR2 volume", [&](auto& d) { removeVolumes(d, part1); }, false, false,
         "failed to open for hashing: "},
        {"missing PAR2 volume relisted", [&](auto& d) { removeVolumes(d, part1); }, true, false,
         "manifest claims PAR2 was generated, but recovery volume is missing for chunk: " + part1},
        // A header alone under a right packet hash: the set cannot be loaded, which is damage.
        {"main packet cut to its header relisted",
         [&](auto& d) { test::cutMainPacketToItsHeader(d / (part2 + ".par2")); }, true, true,
         "PAR2 verification failed: 3/4 sets healthy"},
        {"missing base set relisted", [&](auto& d) { fs::remove(d / (part2 + ".par2")); }, true, false,
         "manifest claims PAR2 was generated for 4 chunks, but found 3 PAR2 base sets"},
        {"stray base set relisted", [&](auto& d) { test::writeText(d / "notes.par2", "x"); }, true, false,
         "manifest claims PAR2 was generated for 4 chunks, but found 5 PAR2 base sets"},
        {"edited manifest", [&](auto& d) { editManifest(d, [](auto& m) { m.notes.text = "edited"; }); }, false, false,
         "SHA-256 mismatch for manifest.toml (expected "},
        {"extra file", [&](auto& d) { test::writeText(d / "extra.txt", "x"); }, false, false,
         "extra file not listed in MANIFEST.sha256: extra.txt"},
        {"changed index line", changeIndexLine, false, false, "SHA-256 mismatch for image.index"},
        {"changed index line relisted", changeIndexLine, true, false,
         "frame index does not match the archive: frame index entry 2 disagrees"},
        {"source health link to another name",
         [&](auto& d) {
             test::writeText(d / "drive-health.toml", "x");
             editManifest(d, [](auto& m) {
                 m.source_health.file = "drive-health.TOML";
                 m.source_health.sha256 = test::sha256Of("x");
             });
         },
         true, false, "manifest contains an invalid source-health link"},
        {"source health evidence changed",
         [&](auto& d) {
             test::writeText(d / "drive-health.toml", "y");
             editManifest(d, [](auto& m) {
                 m.source_health.file = "drive-health.toml";
                 m.source_health.sha256 = test::sha256Of("x");
             });
         },
         true, false, "source health evidence SHA-256 mismatch"},
        {"chunk named outside the archive",
         [&](auto& d) { editManifest(d, [](auto& m) { m.chunks[0].filename = "../" + m.chunks[0].filename; }); }, true,
         false, "invalid manifest.toml in {dir}: chunk 1 filename contains a traversal path component"},
        {"raw size one byte larger",
         [&](auto& d) { editManifest(d, [](auto& m) { m.integrity.raw_image_size += 1; }); }, true, true,
         "invalid manifest.toml in {dir}: archive chunk raw byte total does not match raw_image_size"},
        {"raw digest differs", [&](auto& d) { editManifest(d, [](auto& m) { m.integrity.raw_image_sha256[0] ^= 1; }); },
         true, true, "raw image SHA-256 mismatch: manifest says "},
        {"raw digest differs, quick pass",
         [&](auto& d) { editManifest(d, [](auto& m) { m.integrity.raw_image_sha256[0] ^= 1; }); }, true, false, ""},
        {"no manifest", [&](auto& d) { fs::remove(d / "manifest.toml"); }, false, false,
         "failed to open manifest.toml for reading: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = damagedCopy("case" + std::to_string(++n), c.damage, c.relist);
        const std::string message = errorOf([&] { runVerify(dir, c.full); });
        std::string expected = c.message;
        for (std::size_t at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}", at)) {
            expected.replace(at, 5, dir.string());
        }
        if (expected.empty()) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
        }
    }
}

TEST_F(ArchiveVerification, SeekTableMustDescribeTheChunksFrames) {
    TempDir dir;
    test::TestArchiveOptions options;
    options.par2 = false;
    const test::TestArchive archive = test::buildTestArchive(dir.path() / "a", options);
    const fs::path chunk = archive.chunkPath(1);
    std::vector<std::uint8_t> bytes = test::readFileBytes(chunk);
    // The table's first entry: 8 bytes after the skippable frame header, from the footer's count.
    const std::size_t tableStart = bytes.size() - (8 * 4 + 17);
    bytes[tableStart + 8] ^= 1;  // first frame's compressed size
    test::writeBytes(chunk, bytes);
    archive::ArchiveManifest m = archive.manifest;
    m.chunks[1].sha256 = core::sha256Hex(bytes.data(), bytes.size());
    archive::writeManifest(archive.dir, m);
    archive::buildChecksumListUnguarded(archive.dir);
    EXPECT_EQ(errorOf([&] { runVerify(archive.dir, false); }),
              "seek table does not match the frames of image.img.zst.part0002");
}

TEST_F(ArchiveVerification, ArchiveWithoutParityOrIndexStillVerifies) {
    TempDir dir;
    test::TestArchiveOptions options;
    options.par2 = false;
    options.frameIndex = false;
    options.seekTables = false;
    options.frameSpan = 0;
    const test::TestArchive archive = test::buildTestArchive(dir.path() / "a", options);
    const VerifyResult result = runVerify(archive.dir, true);
    EXPECT_EQ(result.par2_sets, 0u);
    EXPECT_FALSE(result.frame_index_present);
    EXPECT_EQ(result.seek_tables_checked, 0u);
    EXPECT_TRUE(result.raw_image_verified);

    // A manifest that claims sets the archive does not hold.
    editManifest(archive.dir, [](auto& m) { m.par2.generated = true; });
    archive::buildChecksumListUnguarded(archive.dir);
    EXPECT_EQ(errorOf([&] { runVerify(archive.dir, false); }),
              "manifest claims PAR2 was generated for 4 chunks, but found 0 PAR2 base sets");
}

// A manifest and index written on a system that separates folders with '\\' name the chunks in the
// folder below the archive: they verify in full and extract to the image they record.
TEST_F(ArchiveVerification, ChunksNamedWithBackslashesVerifyAndExtract) {
    TempDir dir;
    test::TestArchiveOptions options;
    options.par2 = false;
    const test::TestArchive archive = test::buildTestArchive(dir.path() / "a", options);
    archive::ArchiveManifest slashes = archive.manifest;
    archive::ArchiveManifest backslashes = archive.manifest;
    fs::create_directories(archive.dir / "chunks" / "image");
    for (std::size_t i = 0; i < slashes.chunks.size(); ++i) {
        const std::string name = slashes.chunks[i].filename;
        fs::rename(archive.dir / name, archive.dir / "chunks" / "image" / name);
        slashes.chunks[i].filename = "chunks/image/" + name;
        backslashes.chunks[i].filename = "chunks\\image\\" + name;
    }
    std::vector<archive::FrameIndexEntry> index = archive::buildFrameIndex(archive.dir, slashes);
    for (archive::FrameIndexEntry& entry : index)
        std::replace(entry.chunk_file.begin(), entry.chunk_file.end(), '/', '\\');
    archive::writeFrameIndex(archive.dir, index);
    archive::writeManifest(archive.dir, backslashes);
    archive::buildChecksumListUnguarded(archive.dir);

    const VerifyResult result = runVerify(archive.dir, true);
    EXPECT_TRUE(result.raw_image_verified);
    EXPECT_TRUE(result.frame_index_matches);
    EXPECT_EQ(result.seek_tables_checked, slashes.chunks.size());
    const fs::path image = dir.path() / "image.raw";
    extractRawImage(archive.dir, image, nullptr);
    const std::vector<std::uint8_t> bytes = test::readFileBytes(image);
    EXPECT_EQ(core::sha256Hex(bytes.data(), bytes.size()), archive.manifest.integrity.raw_image_sha256);
}

// Any entry named like a base set is verified; one that is not a plain file is an unhealthy set,
// never a wait: opening a pipe would block until someone writes to it. The pass names it first as
// no file its list can hold.
TEST_F(ArchiveVerification, APipeNamedLikeASetIsAnUnhealthySet) {
    TempDir dir;
    test::TestArchiveOptions options;
    options.par2 = false;
    const test::TestArchive archive = test::buildTestArchive(dir.path() / "a", options);
    ASSERT_EQ(mkfifo((archive.dir / "notes.par2").c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { runVerify(archive.dir, false); }),
              "extra file not listed in MANIFEST.sha256: notes.par2 (not a regular file)");
    EXPECT_FALSE(runPar2Verify(archive.dir / "notes.par2", archive.dir));
}

TEST_F(ArchiveVerification, ChunkFileCheckGivesItsReason) {
    const fs::path dir = copyArchive("chunks");
    const archive::ChunkRecord chunk = manifest().chunks[0];
    std::string reason = "stale";
    EXPECT_TRUE(verifyChunkFile(dir, chunk, reason));
    EXPECT_EQ(reason, "");

    archive::ChunkRecord upper = chunk;
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    archive::ChunkRecord noDigest = chunk;
    noDigest.sha256.clear();
    archive::ChunkRecord longer = chunk;
    longer.compressed_size += 1;
    archive::ChunkRecord missing = chunk;
    missing.filename = "image.img.zst.part0009";
    const struct {
        archive::ChunkRecord record;
        std::string reason;
    } cases[] = {
        {missing, "missing chunk file: image.img.zst.part0009"},
        {longer, "chunk " + chunk.filename + " size mismatch: manifest says " + std::to_string(longer.compressed_size) +
                     " but file is " + std::to_string(chunk.compressed_size) + " bytes"},
        {noDigest, "chunk " + chunk.filename + " has no SHA-256 in manifest"},
        {upper, "chunk " + chunk.filename + " SHA-256 mismatch: manifest says " + upper.sha256 +
                    " but file hashes to " + chunk.sha256},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verifyChunkFile(dir, c.record, reason));
        EXPECT_EQ(reason, c.reason);
    }
}

// A chunk reached through a planted link, a folder on the way or the chunk itself, is reported
// with the refusal and never hashed or decoded; the good copy the link leads to changes nothing.
TEST_F(ArchiveVerification, ChunksThroughALinkAreRefusedNotRead) {
    const fs::path dir = copyArchive("linked");
    const fs::path outside = work_.path() / "outside";
    fs::create_directories(outside);
    const archive::ChunkRecord chunk = manifest().chunks[0];
    fs::rename(dir / chunk.filename, outside / chunk.filename);
    fs::create_symlink(outside / chunk.filename, dir / chunk.filename);
    fs::create_symlink(outside, dir / "v");
    archive::ChunkRecord throughFolder = chunk;
    throughFolder.filename = "v/" + chunk.filename;
    const platform::FolderBoundary boundary(dir);
    for (const archive::ChunkRecord& record : {chunk, throughFolder}) {
        SCOPED_TRACE(record.filename);
        const std::string refusal = test::linkRefusal(dir / record.filename);
        std::string reason;
        EXPECT_FALSE(verifyChunkFile(dir, record, reason));
        EXPECT_EQ(reason, refusal);
        archive::ArchiveManifest linked = manifest();
        linked.chunks = {record};
        EXPECT_FALSE(chunkDecodes(dir, linked, 0, reason));
        EXPECT_EQ(reason, refusal);
        std::uint64_t decoded = 0;
        EXPECT_EQ(errorOf([&] { verifyRawImageHash(dir, linked, decoded); }), refusal);
    }
}

// A pass never follows a planted `recovery` link to another archive's sets: verify fails with the
// refusal, whether or not the command holds a boundary.
TEST_F(ArchiveVerification, ALinkedRecoveryFolderFailsTheVerify) {
    const fs::path dir = copyArchive("recovery-link");
    const fs::path other = copyArchive("other");
    fs::create_directories(other / "recovery");
    fs::create_symlink(other / "recovery", dir / "recovery");
    EXPECT_EQ(errorOf([&] { runVerify(dir, false); }), test::linkRefusal(dir / "recovery"));
}

TEST_F(ArchiveVerification, RawImageHashDecodesChunksAsOneStream) {
    const fs::path dir = copyArchive("raw");
    std::uint64_t decoded = 0;
    EXPECT_EQ(verifyRawImageHash(dir, manifest(), decoded), manifest().integrity.raw_image_sha256);
    EXPECT_EQ(decoded, manifest().integrity.raw_image_size);

    flipByte(dir / manifest().chunks[2].filename, 200);
    const std::string message = errorOf([&] { verifyRawImageHash(dir, manifest(), decoded); });
    EXPECT_EQ(message.rfind("ZSTD_decompressStream: ", 0), 0u) << message;

    fs::remove(dir / manifest().chunks[3].filename);
    archive::ArchiveManifest lastOnly = manifest();
    lastOnly.chunks = {manifest().chunks[3]};
    EXPECT_EQ(errorOf([&] { verifyRawImageHash(dir, lastOnly, decoded); }),
              "cannot open chunk: " + (dir / manifest().chunks[3].filename).string());
}

// A full pass decodes the image on a thread of its own while the earlier checks run. A fault
// the decode meets midway must still come out in its place in the order, with the message of a
// decode on the calling thread; a failure or a cancel before that place must stop the decode
// rather than wait for it or hang, and its message must win.
class FullPassAhead : public PristineArchiveTest<FullPassAhead> {
public:
    static test::TestArchiveOptions options() {
        test::TestArchiveOptions options;
        options.rawSize = (std::uint64_t{21} << 20) + 12345;  // several blocks hashed before the fault
        options.chunkSize = std::uint64_t{4} << 20;
        options.frameSpan = std::uint64_t{1} << 20;
        options.par2 = false;
        return options;
    }

protected:
    // A byte in the middle of a frame of the fourth chunk: the chunk's listed hash and the
    // decode both notice it, nothing else does.
    static void damageMidway(const fs::path& dir) {
        const archive::FrameIndexEntry frame = archive::buildFrameIndex(dir, manifest()).at(13);
        ASSERT_EQ(frame.chunk_file, manifest().chunks.at(3).filename);
        flipByte(dir / frame.chunk_file, frame.compressed_offset + frame.compressed_length / 2);
    }
};

TEST_F(FullPassAhead, FaultsComeOutInTheirPlaceWithTheirMessage) {
    const std::string fullLine = "Full hash check: decompressing image and verifying raw_image_sha256...";
    const std::string fourth = manifest().chunks.at(3).filename;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool relist;
        std::string message;                 // a prefix; empty: the pass succeeds
        std::vector<std::string> lastLines;  // empty: the full hash check is not reached
    } cases[] = {
        {"intact", [](auto&) {}, false, "", {fullLine, "Full hash check OK"}},
        {"decode fault midway",
         damageMidway,
         true,
         "ZSTD_decompressStream: ",
         {"Seek tables OK: 6 chunk(s)", fullLine}},
        {"decode fault midway, chunk hash listed",
         damageMidway,
         false,
         "SHA-256 mismatch for " + fourth + " (expected ",
         {}},
        // Without PAR2 sets, only a replica can give it back.
        {"chunk missing", [&](auto& d) { fs::remove(d / fourth); }, false, "missing chunk file: ", {}},
        {"chunk missing, relisted", [&](auto& d) { fs::remove(d / fourth); }, true, "missing chunk file: ", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = damagedCopy("case" + std::to_string(++n), c.damage, c.relist);
        // Again and again, so that the two threads meet at different points.
        for (int round = 0; round < 5; ++round) {
            std::vector<core::HeldLogLine> lines;
            std::string message;
            {
                const core::HoldLogLines hold(lines);
                message = errorOf([&] { runVerify(dir, true); });
            }
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front().message, "Verifying file hashes in " + dir.string() + "...");
            EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
            if (c.message == "missing chunk file: ") {
                const std::string shown = dir.string();
                EXPECT_EQ(message, "missing chunk file: " + shown + "/" + fourth +
                                       "; the archive has no PAR2 sets, so run \"ostrandvale-cli repair " + shown +
                                       " --replica <copy of this archive>\" to take it from a replica");
            }
            if (c.lastLines.empty()) {
                for (const core::HeldLogLine& line : lines)
                    EXPECT_EQ(line.message.find("Full hash check"), std::string::npos);
            } else {
                ASSERT_GE(lines.size(), c.lastLines.size());
                std::vector<std::string> tail;
                for (std::size_t i = lines.size() - c.lastLines.size(); i < lines.size(); ++i) {
                    tail.push_back(lines[i].message);
                }
                EXPECT_EQ(tail, c.lastLines);
            }
            if (!c.message.empty() && !c.lastLines.empty()) {
                // The very message a decode on the calling thread gives.
                std::uint64_t decoded = 0;
                EXPECT_EQ(message, errorOf([&] { verifyRawImageHash(dir, manifest(), decoded); }));
            }
        }
    }
}

// In a child: a full pass with a cancel asked for before it starts; 0 when it ended cancelled.
int fullPassCancelled(const fs::path& archiveDir, const fs::path& control) {
    core::setControlDirectory(control);
    std::ofstream(control / "cancel").put('x');
    try {
        runVerify(archiveDir, true);
    } catch (const CancelledError& e) {
        return std::string(e.what()).rfind("cancelled by user during ", 0) == 0 ? 0 : 2;
    }
    return 3;
}

TEST_F(FullPassAhead, ACancelStopsTheDecodeAhead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir control;
    EXPECT_EXIT(std::exit(fullPassCancelled(pristine_->dir, control.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovl::integrity
