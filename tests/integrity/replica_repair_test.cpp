// Chunk checks, chunk repair from replicas and set checks over copies of one test archive.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/paths.h"
#include "integrity/replica_repair.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// Builds small archives on disk, damages chosen chunk files through the filesystem, and compares
// the verdicts, repair results and error texts that come back. Most tests start from Copies, a
// target with two identical replicas, and break each folder differently so that the outcome shows
// which one was used or refused. Failures are read as text through errorOf, often by prefix only,
// because the tail can hold a hash that the test does not compute. Part names count from one while
// chunk indexes count from zero, so kPart1 is chunk 0 and kPart2 is chunk 1.
constexpr const char* kPart1 = "image.img.zst.part0001";
constexpr const char* kPart2 = "image.img.zst.part0002";

// The 777 bytes past two full chunk sizes are what call for a third chunk. Two archives built with
// the same seed stand for the same content; tests that need a foreign archive ID pass another
// seed, such as 99.
test::TestArchiveOptions smallOptions(std::uint32_t seed = 7) {
    test::TestArchiveOptions options;
    options.rawSize = 2 * 1024 * 1024 + 777;
    options.chunkSize = 1024 * 1024;  // three chunks
    options.par2 = false;
    options.seed = seed;
    return options;
}

// Changes the content but keeps the length, so a size check still passes and only the hash can
// notice. XOR with a non-zero value always alters the byte, and at() throws if the offset lies
// past the end of the file.
void flipByte(const fs::path& path, std::size_t offset) {
    std::vector<std::uint8_t> bytes = test::readFileBytes(path);
    bytes.at(offset) ^= 0x5a;
    test::writeBytes(path, bytes);
}

std::vector<std::string> directoryNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no defined order, so sorting makes the list repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// A target and two replicas copied from it file by file, so all three carry the same manifest.
// temp must stay declared before target: members are built in declaration order, and the
// initializer of target already uses temp.path().
struct Copies {
    test::TempDir temp;
    test::TestArchive target;
    fs::path b;
    fs::path c;

    Copies() : target(test::buildTestArchive(temp.path() / "a", smallOptions())) {
        b = temp.path() / "b";
        c = temp.path() / "c";
        fs::copy(target.dir, b, fs::copy_options::recursive);
        fs::copy(target.dir, c, fs::copy_options::recursive);
    }
};

TEST(ChunkFileCheck, VerdictsForEachKindOfDamage) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a", smallOptions());
    // Taken before any damage, so every row is checked against the size and hash the manifest
    // first recorded.
    const archive::ChunkRecord record = archive.manifest.chunks[0];
    const fs::path chunk = archive.chunkPath(0);
    const std::vector<std::uint8_t> good = test::readFileBytes(chunk);
    // Holds the good bytes, so when the symlink row is refused the reason can only be the kind of
    // file, not its content.
    const fs::path outside = temp.path() / "outside";
    test::writeBytes(outside, good);

    struct Case {
        const char* name;
        std::function<void()> damage;
        bool ok;
        // Compared only when ok is false, so the value given in the passing rows has no effect.
        ChunkFileProblem problem;
        // Matched as a prefix. The flipped row stops after "found " because the hash of the
        // damaged bytes is not worked out here.
        std::string reason;
    };
    const std::string size = std::to_string(record.compressed_size);
    const std::vector<Case> cases = {
        {"intact", [] {}, true, ChunkFileProblem::missing, ""},
        {"missing", [&] { fs::remove(chunk); }, false, ChunkFileProblem::missing, "chunk is missing"},
        {"short", [&] { fs::resize_file(chunk, good.size() - 1); }, false, ChunkFileProblem::sizeMismatch,
         "expected " + size + " bytes, found " + std::to_string(good.size() - 1)},
        {"flipped", [&] { flipByte(chunk, 100); }, false, ChunkFileProblem::contentMismatch,
         "expected " + record.sha256 + ", found "},
        {"directory",
         [&] {
             fs::remove(chunk);
             fs::create_directory(chunk);
         },
         false, ChunkFileProblem::unusable, "chunk is not a direct regular file"},
        {"link to a good copy",
         [&] {
             fs::remove(chunk);
             // The link leads to bytes that would pass both size and hash, yet the check must
             // refuse it because the chunk itself has to be a regular file.
             fs::create_symlink(outside, chunk);
         },
         false, ChunkFileProblem::unusable, "chunk is not a direct regular file"},
        {"hard link to a good copy",
         [&] {
             fs::remove(chunk);
             // Unlike a symlink, a hard link is just another name for the same regular file, so
             // this row passes.
             fs::create_hard_link(outside, chunk);
         },
         true, ChunkFileProblem::missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous row left before the good bytes go back. Without it the
        // write would fail on the directory left by one row, and would go through the symlink left
        // by another into the outside file.
        fs::remove_all(chunk);
        test::writeBytes(chunk, good);
        c.damage();
        const ChunkFileCheck check = checkChunkFile(archive.dir, record);
        EXPECT_EQ(check.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(check.problem, c.problem);
            EXPECT_EQ(check.reason.substr(0, c.reason.size()), c.reason);
        } else {
            EXPECT_EQ(check.reason, "");
        }
    }

    // Only the filename differs from the valid record, so the refusal must come from the name and
    // not from the size or hash.
    archive::ChunkRecord escaping = record;
    escaping.filename = "../outside";
    const ChunkFileCheck check = checkChunkFile(archive.dir, escaping);
    EXPECT_EQ(check.problem, ChunkFileProblem::unusable);
    EXPECT_NE(check.reason.find("traversal"), std::string::npos) << check.reason;
}

TEST(ReplicaRepair, MissingChunkComesFromTheFirstHealthyReplica) {
    Copies copies;
    const std::vector<std::uint8_t> good = test::readFileBytes(copies.target.chunkPath(1));
    fs::remove(copies.target.chunkPath(1));
    flipByte(copies.b / kPart2, 10);  // the first replica cannot supply it

    // Asked in other letter case: names compare without regard to case.
    const ReplicaRepairResult result =
        repairChunkFromReplicas(copies.target.dir, "IMAGE.IMG.ZST.PART0002", {copies.b, copies.c});
    EXPECT_TRUE(result.restored);
    // The result carries the manifest's spelling of the name, not the upper-case one the caller
    // asked with.
    EXPECT_EQ(result.chunk_filename, kPart2);
    EXPECT_EQ(result.replica_directory, fs::canonical(copies.c));
    EXPECT_EQ(result.bytes_copied, good.size());
    EXPECT_EQ(result.archive_id.size(), 64u);
    EXPECT_EQ(test::readFileBytes(copies.target.chunkPath(1)), good);
    // No temporary is left in the target.
    for (const std::string& name : directoryNames(copies.target.dir))
        EXPECT_EQ(name.find(".ovl-repair-"), std::string::npos);

    // An intact chunk is left alone.
    const ReplicaRepairResult again = repairChunkFromReplicas(copies.target.dir, kPart2, {copies.c});
    EXPECT_FALSE(again.restored);
    EXPECT_TRUE(again.replica_directory.empty());
    EXPECT_EQ(again.bytes_copied, 0u);
}

TEST(ReplicaRepair, EveryRejectedReplicaIsNamedAndTheTargetStaysAsItWas) {
    Copies copies;
    flipByte(copies.target.chunkPath(0), 50);
    const std::vector<std::uint8_t> damaged = test::readFileBytes(copies.target.chunkPath(0));
    // One replica fails by length and the other by hash, so the message has to give a separate
    // reason for each, in the order the replicas were listed.
    fs::resize_file(copies.b / kPart1, 10);
    flipByte(copies.c / kPart1, 60);
    const std::string message = errorOf([&] {
        repairChunkFromReplicas(copies.target.dir, kPart1, {copies.b, copies.c});
    });
    const std::string size = std::to_string(copies.target.manifest.chunks[0].compressed_size);
    const std::string expected = std::string("no healthy same-ID replica contains chunk ") + kPart1 + "; " +
                                 core::pathToUtf8(fs::canonical(copies.b)) + ": expected " + size +
                                 " bytes, found 10; " + core::pathToUtf8(fs::canonical(copies.c)) + ": expected " +
                                 copies.target.manifest.chunks[0].sha256 + ", found ";
    EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
    // The target was damaged rather than removed so that this can show a failed repair leaves the
    // old bytes in place.
    EXPECT_EQ(test::readFileBytes(copies.target.chunkPath(0)), damaged);
}

TEST(ReplicaRepair, ReplicaListsThatAreRefusedBeforeAnythingIsCopied) {
    Copies copies;
    // The chunk is absent and b holds a healthy copy, so a repair that began copying before
    // checking the whole list would bring the file back and fail the exists check in the loop.
    fs::remove(copies.target.chunkPath(0));
    test::TempDir other;
    const test::TestArchive different = test::buildTestArchive(other.path() / "x", smallOptions(99));
    // Asks b, whose chunk is intact, so nothing is copied but the ID is still reported. Asking the
    // target instead would restore the chunk that the rows below need missing.
    const std::string targetId = repairChunkFromReplicas(copies.b, kPart1, {copies.c}).archive_id;
    struct Case {
        std::vector<fs::path> replicas;
        std::string message;
    };
    // Folders are compared by their resolved location, so "a/." is still the target and "b/../b"
    // is still b. In the last two rows the healthy b comes first, and the bad entry after it must
    // still stop the repair.
    const std::vector<Case> cases = {
        {{}, "replica repair requires at least one source archive"},
        {{copies.target.dir / "."}, "target archive cannot also be a repair source"},
        {{copies.b, copies.temp.path() / "b" / ".." / "b"},
         "duplicate repair source replica: " + core::pathToUtf8(fs::canonical(copies.b))},
        {{copies.b, different.dir},
         "repair source archive ID mismatch for " + core::pathToUtf8(fs::canonical(different.dir)) + " (expected " +
             targetId + ", found "},
    };
    for (const Case& c : cases) {
        const std::string message = errorOf([&] { repairChunkFromReplicas(copies.target.dir, kPart1, c.replicas); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_FALSE(fs::exists(copies.target.chunkPath(0)));
    }
    EXPECT_EQ(errorOf([&] { repairChunkFromReplicas(copies.target.dir, "image.img.zst.part0009", {copies.b}); }),
              "chunk is not listed in the target manifest: image.img.zst.part0009");

    // Now something other than a regular file sits at the chunk's path. The repair must refuse it
    // even though b could supply the chunk, and must leave the directory there.
    fs::create_directory(copies.target.chunkPath(0));
    EXPECT_EQ(errorOf([&] { repairChunkFromReplicas(copies.target.dir, kPart1, {copies.b}); }),
              "refusing to replace a non-regular repair target: " +
                  core::pathToUtf8(fs::canonical(copies.target.dir) / kPart1));
    EXPECT_TRUE(fs::is_directory(copies.target.chunkPath(0)));
}

TEST(ReplicaRepair, TemporaryNamesRunOutAfterEveryTryIsTaken) {
    test::TempDir temp;
    const fs::path first = createRepairTemporary(temp.path());
    const std::string prefix = ".ovl-repair-" + std::to_string(::getpid()) + "-";
    const std::string name = first.filename().string();
    ASSERT_EQ(name.substr(0, prefix.size()), prefix);
    // stoull stops at the first non-digit, so the ".tmp" ending does not disturb the number.
    const std::uint64_t n = std::stoull(name.substr(prefix.size()));
    EXPECT_FALSE(fs::exists(first));  // a name, not a file
    // Takes exactly the names the next call will try, since the number keeps rising from one call
    // to the next. With n = 4 and a limit of 3, names 5, 6 and 7 are taken and the call gives up;
    // the failed tries still use up their numbers, so the call after it returns 8. Another call in
    // between would shift the numbers and break the test.
    for (std::uint64_t i = n + 1; i <= n + kRepairTemporaryAttempts; ++i) {
        test::writeBytes(temp.path() / (prefix + std::to_string(i) + ".tmp"), {});
    }
    EXPECT_EQ(errorOf([&] { createRepairTemporary(temp.path()); }),
              "could not allocate a unique repair temporary file");
    EXPECT_EQ(createRepairTemporary(temp.path()).filename().string(),
              prefix + std::to_string(n + kRepairTemporaryAttempts + 1) + ".tmp");
}

TEST(ReplicaRepair, CopyNeverWritesThroughAPlantedName) {
    test::TempDir temp;
    // One and a half blocks, so the copy needs more than one block and must also handle a last
    // block that is only partly filled.
    test::writeBytes(temp.path() / "source", std::vector<std::uint8_t>(3 * kReplicaCopyBlock / 2, 7));
    EXPECT_EQ(
        copyToRepairTemporary(temp.path() / "source", temp.path() / "copy", temp.path() / "chunk", core::kNoReadLimit)
            .bytes,
        3 * kReplicaCopyBlock / 2);
    EXPECT_EQ(test::readFileBytes(temp.path() / "copy"), test::readFileBytes(temp.path() / "source"));

    test::writeBytes(temp.path() / "victim", {1, 2, 3});
    // An ordinary open for writing would follow this link and overwrite victim. The copy has to
    // fail when the name already exists, and victim's bytes are read again afterwards to prove it.
    fs::create_symlink(temp.path() / "victim", temp.path() / "planted");
    EXPECT_EQ(errorOf([&] {
                  copyToRepairTemporary(temp.path() / "source", temp.path() / "planted", temp.path() / "chunk", 3);
              }),
              "creating target-local repair temporary: " + core::pathToUtf8(temp.path() / "planted"));
    EXPECT_EQ(test::readFileBytes(temp.path() / "victim"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(
        errorOf([&] { copyToRepairTemporary(temp.path() / "absent", temp.path() / "x", temp.path() / "chunk", 3); }),
        "opening replica chunk read-only: " + core::pathToUtf8(temp.path() / "absent"));
}

TEST(ReplicaSet, ReportsEveryCopysProblemsAndRefusesAStranger) {
    Copies copies;
    fs::remove(copies.b / kPart2);
    flipByte(copies.c / kPart1, 3);
    const ReplicaSetReport report = validateReplicaSet({copies.target.dir, copies.b, copies.c});
    ASSERT_EQ(report.copies.size(), 3u);
    EXPECT_EQ(report.archive_id.size(), 64u);
    const std::size_t chunks = copies.target.manifest.chunks.size();
    EXPECT_EQ(report.copies[0].chunks_checked, chunks);
    EXPECT_TRUE(report.copies[0].problems.empty());
    ASSERT_EQ(report.copies[1].problems.size(), 1u);
    EXPECT_EQ(report.copies[1].problems[0].chunk_filename, kPart2);
    EXPECT_EQ(report.copies[1].problems[0].kind, ChunkFileProblem::missing);
    ASSERT_EQ(report.copies[2].problems.size(), 1u);
    EXPECT_EQ(report.copies[2].problems[0].kind, ChunkFileProblem::contentMismatch);

    test::TempDir other;
    const test::TestArchive different = test::buildTestArchive(other.path() / "x", smallOptions(99));
    // Damage inside a copy is listed in the report, but a folder with another archive ID ends the
    // whole call with an error.
    const std::string message = errorOf([&] { validateReplicaSet({copies.target.dir, different.dir}); });
    // rfind with position 0 matches only at the start of the message, so a result of 0 means the
    // message begins with this text.
    EXPECT_EQ(message.rfind("replica archive ID mismatch for " + core::pathToUtf8(fs::canonical(different.dir)) +
                                " (expected " + report.archive_id + ", found ",
                            0),
              0u)
        << message;
    EXPECT_EQ(errorOf([&] { validateReplicaSet({}); }), "replica validation requires at least one archive");
    // The first is the archive: a replica that is the same folder, however it is named, is the
    // archive itself; another replica named twice is a duplicate.
    const fs::path link = other.path() / "link-to-b";
    fs::create_directory_symlink(copies.b, link);
    // The "archive itself" refusals quote the path as the caller wrote it, while the duplicate
    // refusal quotes the canonical path. That is why the link row expects the link's own name and
    // the last row expects b.
    const struct {
        const char* what;
        std::vector<fs::path> set;
        std::string message;
    } twice[] = {
        {"the archive again", {copies.b, copies.b}, "replica " + copies.b.string() + " is the archive itself"},
        {"through a link", {copies.b, link}, "replica " + link.string() + " is the archive itself"},
        {"in another spelling",
         {copies.b, copies.b / "."},
         "replica " + (copies.b / ".").string() + " is the archive itself"},
        {"a replica twice",
         {copies.target.dir, copies.b, link},
         "duplicate replica directory: " + core::pathToUtf8(fs::canonical(copies.b))},
    };
    for (const auto& c : twice) {
        SCOPED_TRACE(c.what);
        const std::string refusal = errorOf([&] { validateReplicaSet(c.set); });
        // Only the text before the first semicolon is compared. If there is none, find returns
        // npos and substr keeps the whole message.
        EXPECT_EQ(refusal.substr(0, refusal.find(';')), c.message);
    }
}

}  // namespace
}  // namespace ovl::integrity
