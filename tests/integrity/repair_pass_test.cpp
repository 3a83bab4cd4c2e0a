// The repair pass over test archives: chunks rebuilt from PAR2 or copied from a replica, sets
// created where none exist, and the failures that leave the archive as it was.
#include <gtest/gtest.h>

#include <map>

#include "archive/archive_status.h"
#include "archive/checksum_list.h"
#include "core/paths.h"
#include "integrity/archive_verification.h"
#include "integrity/repair_pass.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/par2_packet_damage.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"
#include "test_support/test_archive.h"

namespace ovl::integrity {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

// The file name of the chunk at index 1: part names count from 1 while chunkPath and the
// manifest's chunk list count from 0. Tests use it to find the same chunk in a replica, in the log
// and in error texts.
constexpr const char* kPart2 = "image.img.zst.part0002";

// Damages a file without changing its size. XOR with a nonzero value is certain to change the
// byte, and an offset past the end makes at() throw, so a test cannot go on with a chunk that was
// never damaged. Naming the same offset twice would undo the change.
void flipBytes(const fs::path& path, const std::vector<std::size_t>& offsets) {
    std::vector<std::uint8_t> bytes = test::readFileBytes(path);
    for (std::size_t offset : offsets) bytes.at(offset) ^= 0xa5;
    test::writeBytes(path, bytes);
}

// The checksum list without its entry for the status file, which every pass rewrites.
std::string listWithoutStatus(const fs::path& dir) {
    std::string list = test::readFileText(dir / "MANIFEST.sha256");
    const std::size_t end = list.find("  ARCHIVE_STATUS.txt\n");
    // The match starts at the two spaces after the digest, so the entry begins 64 hex digits
    // earlier. The erased length is 64 plus the 21 characters of separator, name and newline, 85
    // in all. A list without the entry is returned unchanged.
    if (end != std::string::npos) list.erase(end - 64, 64 + std::string("  ARCHIVE_STATUS.txt\n").size());
    return list;
}

// Every file of the folder with its bytes, except the two the pass always writes and the list's
// entry for the status.
std::map<std::string, std::vector<std::uint8_t>> snapshot(const fs::path& dir) {
    // Keyed by relative path, so two snapshots compare equal whatever order the directory
    // iteration gives, and a file added, removed or renamed shows up as a different key.
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        // The names are compared with the whole relative path, so just the two files at the top of
        // the folder are left out; a file called archive.log in a subfolder would still be
        // compared.
        if (!entry.is_regular_file() || name == "archive.log" || name == "ARCHIVE_STATUS.txt") continue;
        if (name == "MANIFEST.sha256") {
            const std::string list = listWithoutStatus(dir);
            files[name].assign(list.begin(), list.end());
            continue;
        }
        files[name] = test::readFileBytes(entry.path());
    }
    return files;
}

// The baseline for the other tests: with nothing wrong, each chunk counts once as OK and its set
// once as skipped, and the counters for new sets, repairs and replicas stay at zero. The last
// argument is false, so the pass ends with its own verify, whose "Verify OK" line must be in the
// log.
TEST(RepairPass, IntactArchiveKeepsItsSetsAndIsVerified) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    const int chunks = static_cast<int>(archive.manifest.chunks.size());
    const RepairPassResult result = runRepairPass(archive.dir, {}, false);
    EXPECT_EQ(result.chunks_ok, chunks);
    EXPECT_EQ(result.par2_skipped, chunks);
    EXPECT_EQ(result.par2_created, 0);
    EXPECT_EQ(result.chunks_repaired_par2 + result.chunks_from_replicas, 0);
    EXPECT_EQ(result.replicas_checked, 0u);
    EXPECT_NE(archive::readArchiveStatus(archive.dir, "detail").find("repair completed"), std::string::npos);
    const std::string log = test::readFileText(archive.dir / "archive.log");
    EXPECT_NE(log.find("=== Repair pass on " + core::pathToUtf8(archive.dir) + " ==="), std::string::npos);
    EXPECT_NE(log.find("Verify OK: "), std::string::npos);
    EXPECT_EQ(describeRepairOutcome(result), "checked, nothing needed repairing");
}

TEST(RepairPass, ChunkFlippedInThreePlacesIsRebuiltFromPar2) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    const std::vector<std::uint8_t> good = test::readFileBytes(archive.chunkPath(1));
    // One byte near the start, one in the middle and one 20 bytes before the end, so the rebuild
    // has to mend separate places in the chunk and not one damaged run. The size stays as
    // recorded, so the damage shows in the content alone.
    flipBytes(archive.chunkPath(1), {10, good.size() / 2, good.size() - 20});
    const RepairPassResult result = runRepairPass(archive.dir, {}, true);
    EXPECT_EQ(result.chunks_repaired_par2, 1);
    EXPECT_EQ(result.chunks_ok, static_cast<int>(archive.manifest.chunks.size()) - 1);
    EXPECT_EQ(test::readFileBytes(archive.chunkPath(1)), good);
    // The pass was told to skip its own verify, so the test runs one, to show that the rebuilt
    // chunk also fits the whole image and not just its own earlier bytes.
    EXPECT_TRUE(runVerify(archive.dir, true).raw_image_verified);
    const std::string log = test::readFileText(archive.dir / "archive.log");
    EXPECT_NE(log.find(std::string("; attempting PAR2 repair for ") + kPart2), std::string::npos);
    EXPECT_NE(log.find(std::string("Repaired chunk ") + kPart2), std::string::npos);
    EXPECT_EQ(log.find("Running verify pass..."), std::string::npos);  // skipped
}

TEST(RepairPass, ArchiveWithoutSetsGetsOnePerChunk) {
    test::TempDir temp;
    test::TestArchiveOptions options;
    options.par2 = false;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a", options);
    // The pass must also make sets that never existed, not just mend broken ones. Here the counter
    // of created sets has to reach the number of chunks, and the verify below must then find that
    // many healthy sets.
    const RepairPassResult result = runRepairPass(archive.dir, {}, false);
    EXPECT_EQ(result.par2_created, static_cast<int>(archive.manifest.chunks.size()));
    for (const archive::ChunkRecord& chunk : archive.manifest.chunks) {
        EXPECT_TRUE(fs::is_regular_file(archive.dir / (chunk.filename + ".par2"))) << chunk.filename;
    }
    EXPECT_EQ(runVerify(archive.dir, false).par2_healthy, archive.manifest.chunks.size());
}

// A set file whose main packet is a header alone (its hash right, its list entry rewritten to
// match) cannot be loaded: the set is damaged, and repair makes it again.
TEST(RepairPass, ASetWhoseMainPacketIsCutToItsHeaderIsMadeAgain) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    test::cutMainPacketToItsHeader(archive.dir / (std::string(kPart2) + ".par2"));
    archive::buildChecksumListUnguarded(archive.dir);
    // The test archive has four chunks with a set each and one set was damaged, hence 3/4. The
    // error speaks of set health because the list was rebuilt after the damage; with the old list
    // the file's checksum would be wrong as well.
    EXPECT_EQ(errorOf([&] { runVerify(archive.dir, false); }), "PAR2 verification failed: 3/4 sets healthy");
    const RepairPassResult result = runRepairPass(archive.dir, {}, false);
    // par2_created counts a set that is made again like one made for the first time. The chunks
    // themselves were not touched, so they are all still counted as OK.
    EXPECT_EQ(result.par2_created, 1);
    EXPECT_EQ(result.chunks_ok, static_cast<int>(archive.manifest.chunks.size()));
    EXPECT_NE(test::readFileText(archive.dir / "archive.log")
                  .find(std::string("Existing PAR2 set is unhealthy; regenerating ") + kPart2),
              std::string::npos);
    EXPECT_EQ(runVerify(archive.dir, true).par2_healthy, archive.manifest.chunks.size());
}

TEST(RepairPass, DeletedChunkIsCopiedFromAReplica) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    const fs::path replica = temp.path() / "b";
    fs::copy(archive.dir, replica, fs::copy_options::recursive);
    // Taken before the pass so that the comparison further down can show that the replica is a
    // source to read from and is left as it was.
    const auto replicaBefore = snapshot(replica);
    fs::remove(archive.chunkPath(1));
    const RepairPassResult result = runRepairPass(archive.dir, {replica}, false);
    EXPECT_EQ(result.chunks_from_replicas, 1);
    // The deleted chunk still has its intact PAR2 set in the archive, so zero here shows that a
    // usable replica is taken before the set is tried.
    EXPECT_EQ(result.chunks_repaired_par2, 0);
    EXPECT_EQ(result.replicas_checked, 1u);
    EXPECT_EQ(describeRepairOutcome(result), "1 damaged piece was replaced from another copy");
    EXPECT_EQ(snapshot(replica), replicaBefore);
    EXPECT_NE(test::readFileText(archive.dir / "archive.log")
                  .find(std::string("Restored chunk ") + kPart2 + " from replica "),
              std::string::npos);
}

TEST(RepairPass, ReplicaThatCannotHelpFallsBackToPar2) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    const fs::path replica = temp.path() / "b";
    fs::copy(archive.dir, replica, fs::copy_options::recursive);
    flipBytes(archive.chunkPath(1), {100});
    // The replica's copy of the same chunk is damaged too, at another offset. Its bytes differ
    // from the recorded hash, so the replica must be passed over although it belongs to the same
    // archive and has the file at the right size.
    flipBytes(replica / kPart2, {200});
    const RepairPassResult result = runRepairPass(archive.dir, {replica}, true);
    EXPECT_EQ(result.chunks_repaired_par2, 1);
    EXPECT_EQ(result.chunks_from_replicas, 0);
    EXPECT_NE(test::readFileText(archive.dir / "archive.log")
                  .find(std::string("Replica recovery unavailable for ") + kPart2 + ": no healthy same-ID replica"),
              std::string::npos);
}

TEST(RepairPass, DamageBeyondEveryCopyAndSetLeavesBothArchivesAsTheyWere) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    const fs::path replica = temp.path() / "b";
    fs::copy(archive.dir, replica, fs::copy_options::recursive);
    std::vector<std::size_t> many;
    // One byte in every 2048 is flipped, so the damage reaches all blocks of that size or larger
    // and leaves the set too little to rebuild from. For a chunk of 5000 bytes the offsets would
    // be 0, 2048 and 4096.
    for (std::size_t at = 0; at < archive.manifest.chunks[1].compressed_size; at += 2048) many.push_back(at);
    flipBytes(archive.chunkPath(1), many);
    flipBytes(replica / kPart2, {5});
    // Both snapshots are taken after the damage: a failed pass has to leave the damaged chunk
    // exactly as it found it, with no half-rebuilt file beside it. The status and the log are not
    // part of a snapshot, which is why the status is checked on its own below.
    const auto before = snapshot(archive.dir);
    const auto replicaBefore = snapshot(replica);
    EXPECT_EQ(errorOf([&] { runRepairPass(archive.dir, {replica}, false); }),
              std::string("PAR2 repair failed for ") + kPart2);
    EXPECT_EQ(snapshot(archive.dir), before);
    EXPECT_EQ(snapshot(replica), replicaBefore);
    EXPECT_EQ(archive::readArchiveStatus(archive.dir, "state"), "failed");
    EXPECT_NE(archive::readArchiveStatus(archive.dir, "detail").find("repair failed: PAR2 repair failed for "),
              std::string::npos);
}

TEST(RepairPass, MissingChunkWithoutSetOrReplicaNamesBoth) {
    test::TempDir temp;
    test::TestArchiveOptions options;
    options.par2 = false;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a", options);
    fs::remove(archive.chunkPath(1));
    // With no source left, the message joins both reasons: the chunk that is gone and the place
    // where its set was looked for. The same text must then follow "repair failed: " in the
    // status, so the user finds the cause there after the command has ended.
    const std::string expected = std::string("missing chunk file: ") + kPart2 + "; no PAR2 base file found at " +
                                 core::pathToUtf8(archive.dir / (std::string(kPart2) + ".par2"));
    EXPECT_EQ(errorOf([&] { runRepairPass(archive.dir, {}, false); }), expected);
    EXPECT_NE(archive::readArchiveStatus(archive.dir, "detail").find("repair failed: " + expected), std::string::npos);
}

// A failed pass leaves the status saying so and the list agreeing with it, so that the next
// verify names the fault itself rather than the status file.
TEST(RepairPass, FailedPassLeavesTheStatusListedSoVerifyNamesTheFault) {
    struct Case {
        const char* name;
        bool par2;
        std::function<void(const test::TestArchive&)> damage;
        std::string repairError;
        std::string verifyError;  // its start
    };
    const std::vector<Case> cases = {
        {"chunk damaged beyond its set", true,
         [](const test::TestArchive& a) {
             std::vector<std::size_t> many;
             for (std::size_t at = 0; at < a.manifest.chunks[1].compressed_size; at += 2048) many.push_back(at);
             flipBytes(a.chunkPath(1), many);
         },
         std::string("PAR2 repair failed for ") + kPart2, std::string("SHA-256 mismatch for ") + kPart2 + " "},
        {"chunk missing without a set", false, [](const test::TestArchive& a) { fs::remove(a.chunkPath(1)); },
         std::string("missing chunk file: ") + kPart2 + "; no PAR2 base file found at ",
         std::string("missing chunk file: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        test::TestArchiveOptions options;
        options.par2 = c.par2;
        const test::TestArchive archive = test::buildTestArchive(temp.path() / "a", options);
        c.damage(archive);
        // rfind with position 0 can match at the start alone, so a result of 0 means "begins with"
        // and a mismatch gives npos. The test compares beginnings because the rest of these
        // messages holds paths or other details that the table leaves out.
        EXPECT_EQ(errorOf([&] { runRepairPass(archive.dir, {}, false); }).rfind(c.repairError, 0), 0u);
        EXPECT_EQ(archive::readArchiveStatus(archive.dir, "state"), "failed");
        // This verify reads the folder as the failed pass left it. If the pass wrote the new
        // status without also updating its entry in the list, verify would stop at
        // ARCHIVE_STATUS.txt, and the damaged chunk would not be named.
        const std::string verified = errorOf([&] { runVerify(archive.dir, false); });
        EXPECT_EQ(verified.rfind(c.verifyError, 0), 0u) << verified;
        EXPECT_NE(verified.find(kPart2), std::string::npos) << verified;
    }
}

// Rebuilding the list over a changed file would record the damaged bytes as correct, and later
// verifies would accept them. The pass therefore compares the files it does not write itself with
// the stored list first and refuses on a mismatch or a missing file, with advice that depends on
// the file and on signs of a signature.
TEST(RepairPass, DamageInFilesThePassDoesNotRewriteIsNeverBlessed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    // Each named with the way out.
    const std::string wayOut = "; take it from another copy of this archive, then run repair again";
    // Written whole by sign before its list, but only in an archive that holds a signature: one
    // stopped in between is mended by running it again.
    const std::string signWayOut =
        "; if sign was stopped before it ended, run sign again; otherwise take it from "
        "another copy of this archive, then run repair again";
    // Appends to the manifest without touching the list, so the stored hash no longer fits. Both
    // additions, a comment line and a signature table, leave the manifest readable, so the refusal
    // comes from the hash and not from a parse error.
    const auto editManifest = [](const fs::path& a, const std::string& added) {
        test::writeText(a / "manifest.toml", test::readFileText(a / "manifest.toml") + added);
    };
    const std::vector<Case> cases = {
        {"edited manifest, never signed", [&](const fs::path& a) { editManifest(a, "# x\n"); },
         "refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for manifest.toml" + wayOut},
        {"edited manifest beside a detached signature",
         [&](const fs::path& a) {
             test::writeText(a / "manifest.toml.p7s", "signature");
             editManifest(a, "# x\n");
         },
         "refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for manifest.toml" + signWayOut},
        {"edited manifest declaring a signature",
         [&](const fs::path& a) {
             // Here the manifest names a signature file that does not exist. The advice about sign
             // is expected all the same, so either sign of a signature, the file or the table, is
             // enough to bring it up.
             editManifest(a, "\n[signature]\nscheme = \"cms-detached-v1\"\nfile = \"manifest.toml.p7s\"\n");
         },
         "refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for manifest.toml" + signWayOut},
        // Written whole by index-files before its list: one stopped in between is mended by running it again.
        {"edited file index", [](const fs::path& a) { test::writeText(a / "files.sha256", "changed"); },
         "refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for files.sha256; if index-files was "
         "stopped before it ended, run index-files again; otherwise take it from another copy of this archive, then "
         "run repair again"},
        {"edited listed file", [](const fs::path& a) { test::writeText(a / "notes.txt", "changed"); },
         "refusing to replace MANIFEST.sha256 because stored SHA-256 mismatch for notes.txt" + wayOut},
        {"removed listed file", [](const fs::path& a) { fs::remove(a / "notes.txt"); },
         "refusing to replace MANIFEST.sha256 because checksummed file is missing or not regular: notes.txt (No such "
         "file or directory)" +
             wayOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        test::TestArchiveOptions options;
        // The builder's own list is turned off because it would be made before the extra files
        // exist. The list is built once they are written, so notes.txt and files.sha256 have
        // entries when the damage is done.
        options.checksumList = false;
        const test::TestArchive archive = test::buildTestArchive(temp.path() / "a", options);
        test::writeText(archive.dir / "notes.txt", "kept with the archive");
        test::writeText(archive.dir / "files.sha256", "");
        archive::buildChecksumListUnguarded(archive.dir);
        c.damage(archive.dir);
        const std::string list = listWithoutStatus(archive.dir);
        EXPECT_EQ(errorOf([&] { runRepairPass(archive.dir, {}, true); }), c.message);
        // The refusal must come before the list is replaced: the old entries are what still shows
        // that the file was changed. The status entry is left out of the comparison because a
        // failed pass rewrites the status too.
        EXPECT_EQ(listWithoutStatus(archive.dir), list);
        EXPECT_EQ(archive::readArchiveStatus(archive.dir, "state"), "failed");
    }
}

TEST(RepairPass, SetWithAVolumeAddedAfterTheListIsRegenerated) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    // The name fits the pattern of this chunk's set but has no entry in the list, and the content
    // is no PAR2 data. That one extra file is enough to make the set count as changed, although
    // its listed files are intact.
    test::writeText(archive.dir / (std::string(kPart2) + ".vol99+1.par2"), "stray");
    const RepairPassResult result = runRepairPass(archive.dir, {}, false);
    // Just the set with the stray volume is made again. Making it again also clears the old files
    // that carry its name, which is why the stray one must be gone afterwards.
    EXPECT_EQ(result.par2_created, 1);
    EXPECT_FALSE(fs::exists(archive.dir / (std::string(kPart2) + ".vol99+1.par2")));
    EXPECT_NE(test::readFileText(archive.dir / "archive.log")
                  .find(std::string("Existing PAR2 set no longer matches the pre-repair checksum list; regenerating ") +
                        kPart2),
              std::string::npos);
}

TEST(RepairPass, LeftoversOfAKilledRepairAreRemovedBeforeTheListIsRebuilt) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    // Three kinds of leftover: a work file of the repair itself, a chunk that was being written
    // and a set volume that was being written. They are not in the list, and if the cleanup came
    // after the rebuild of the list, they would be given entries in it.
    for (const std::string name :
         {".ovl-repair-1-0.tmp", "image.img.zst.part0002.partial", "image.img.zst.part0001.vol0+3.par2.partial"}) {
        test::writeText(archive.dir / name, "half");
    }
    runRepairPass(archive.dir, {}, false);  // the verify pass refuses unlisted files
    EXPECT_EQ(test::readFileText(archive.dir / "MANIFEST.sha256").find(".partial"), std::string::npos);
    EXPECT_FALSE(fs::exists(archive.dir / ".ovl-repair-1-0.tmp"));
}

// A folder spelled with a trailing separator or a "." is the same folder: its leftovers go, its
// sets count once, and the pass ends with the archive verified.
TEST(RepairPass, AFolderSpelledAnotherWayIsRepairedAsItself) {
    test::TempDir temp;
    const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
    const int chunks = static_cast<int>(archive.manifest.chunks.size());
    // A path that ends in a separator has an empty last component and one that ends in "/." has a
    // dot there, so code that takes the folder's name or compares paths as text could treat the
    // same folder as another one.
    for (const char* tail : {"/", "//", "/."}) {
        // Written again in each round, because the pass of the round before has removed it.
        test::writeText(archive.dir / "image.img.zst.part0002.partial", "half");
        const RepairPassResult result = runRepairPass(archive.dir.string() + tail, {}, false);
        EXPECT_EQ(result.chunks_ok, chunks) << tail;
        // Equal to the number of chunks and not twice that: a set seen under two spellings of its
        // path would otherwise be counted or compared as two.
        EXPECT_EQ(result.par2_skipped, chunks) << tail;
        EXPECT_FALSE(fs::exists(archive.dir / "image.img.zst.part0002.partial")) << tail;
    }
}

// Bytes written past a chunk's end: the chunk is cut back to its recorded bytes when they check
// out, or when PAR2 rebuilds them; without a set to rebuild damaged ones, it stays as it was.
TEST(RepairPass, AChunkThatOnlyGrewIsCutBackToItsRecordedBytes) {
    const struct {
        const char* name;
        bool damaged;  // its recorded bytes too
        bool par2;
        const char* log;  // a line of archive.log, or the start of the failure
        bool repaired;
    } cases[] = {
        {"grown only", false, true, " bytes are the recorded ones, and it was cut back to them", true},
        {"grown only, without sets", false, false, " bytes are the recorded ones, and it was cut back to them", true},
        {"grown and damaged", true, true, "; attempting PAR2 repair for ", true},
        {"grown and damaged, without sets", true, false, "chunk image.img.zst.part0002 size mismatch: manifest says ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        test::TestArchiveOptions options;
        options.par2 = c.par2;
        const test::TestArchive archive = test::buildTestArchive(temp.path() / "a", options);
        const std::vector<std::uint8_t> good = test::readFileBytes(archive.chunkPath(1));
        std::vector<std::uint8_t> grown = good;
        if (c.damaged) grown[good.size() / 2] ^= 0x40;
        // The chunk grows by 900004 bytes: resize adds 900000 zeros, and four nonzero bytes
        // follow, so the tail is more than zero padding. The recorded bytes at the front stay
        // where they were, and flipping one of them in the middle makes the damaged variants.
        grown.resize(good.size() + 900000);
        grown.insert(grown.end(), {1, 2, 3, 4});
        test::writeBytes(archive.chunkPath(1), grown);
        if (!c.repaired) {
            EXPECT_EQ(errorOf([&] { runRepairPass(archive.dir, {}, false); }).rfind(c.log, 0), 0u);
            // The file must still have its extra tail: cutting it without being able to mend the
            // rest would change the user's data and gain nothing.
            EXPECT_EQ(test::readFileBytes(archive.chunkPath(1)), grown);
            continue;
        }
        const RepairPassResult result = runRepairPass(archive.dir, {}, false);
        // A chunk that was merely cut back is counted here as well, even in the case without sets,
        // where no PAR2 data took part.
        EXPECT_EQ(result.chunks_repaired_par2, 1);
        EXPECT_EQ(test::readFileBytes(archive.chunkPath(1)), good);
        EXPECT_TRUE(runVerify(archive.dir, true).raw_image_verified);
        EXPECT_NE(test::readFileText(archive.dir / "archive.log").find(c.log), std::string::npos);
        // The pass may build the shortened or rebuilt chunk under a work name that begins with
        // ".ovl-repair-"; none of these may remain once it has succeeded.
        for (const auto& entry : fs::directory_iterator(archive.dir)) {
            EXPECT_NE(entry.path().filename().string().rfind(".ovl-repair-", 0), 0u) << entry.path();
        }
    }
}

// The pass's summary of its chunk checks counts the chunks rebuilt from PAR2; a chunk restored
// from a replica has its own "Restored chunk" line.
TEST(RepairPass, ItsChunkSummaryCountsPar2RepairsOnly) {
    enum Damage { none, flipped, deleted };
    struct Case {
        const char* name;
        Damage first;   // of chunk 1; the replica (when there is one) holds it intact
        Damage second;  // of chunk 2, in the archive and in its replica alike
        bool replica;
        // For the archive's four chunks these add up to 4 in each case. In the case "both", 2 are
        // OK, 1 is rebuilt and 1 comes from the replica, yet the summary says "1 repaired", since
        // the restored chunk is logged on its own line.
        int ok, par2, fromReplicas;
        const char* summary;
    };
    const std::vector<Case> cases = {
        {"all ok", none, none, false, 4, 0, 0, "Chunks: 4 already OK, 0 repaired"},
        {"rebuilt from PAR2", flipped, none, false, 3, 1, 0, "Chunks: 3 already OK, 1 repaired"},
        {"restored from a replica", deleted, none, true, 3, 0, 1, "Chunks: 3 already OK, 0 repaired"},
        {"both", deleted, flipped, true, 2, 1, 1, "Chunks: 2 already OK, 1 repaired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const test::TestArchive archive = test::buildTestArchive(temp.path() / "a");
        // The expected counts and summaries are written for four chunks, so another number ends
        // the test here instead of giving a row of misleading mismatches.
        ASSERT_EQ(archive.manifest.chunks.size(), 4u);
        const fs::path replica = temp.path() / "b";
        // Copied before any damage, so the replica holds the first chunk intact and can supply it
        // when the archive's own copy is deleted.
        if (c.replica) fs::copy(archive.dir, replica, fs::copy_options::recursive);
        if (c.first == flipped) flipBytes(archive.chunkPath(0), {100});
        if (c.first == deleted) fs::remove(archive.chunkPath(0));
        if (c.second == flipped) {
            flipBytes(archive.chunkPath(1), {200});
            // Damaging the replica's copy too closes that way for the second chunk and forces the
            // PAR2 rebuild that the case counts.
            if (c.replica) flipBytes(replica / kPart2, {300});
        }
        const std::vector<fs::path> replicas = c.replica ? std::vector<fs::path>{replica} : std::vector<fs::path>{};
        const RepairPassResult result = runRepairPass(archive.dir, replicas, true);
        EXPECT_EQ(result.chunks_ok, c.ok);
        EXPECT_EQ(result.chunks_repaired_par2, c.par2);
        EXPECT_EQ(result.chunks_from_replicas, c.fromReplicas);
        const std::string log = test::readFileText(archive.dir / "archive.log");
        // The level in front and the newline behind pin down the whole message, so further text
        // after the count would fail the test.
        EXPECT_NE(log.find(std::string("INFO  ") + c.summary + "\n"), std::string::npos) << log;
    }
}

TEST(RepairPass, DescribesWhatWasMended) {
    // Filled in by hand, as the wording depends on the counters alone. With both kinds of repair
    // the noun appears once, "3 damaged pieces" and then "2 were rebuilt"; the verb follows each
    // number, so a single rebuilt chunk gives "1 was rebuilt".
    RepairPassResult r;
    r.chunks_from_replicas = 3;
    r.chunks_repaired_par2 = 2;
    EXPECT_EQ(describeRepairOutcome(r),
              "3 damaged pieces were replaced from another copy, and 2 were rebuilt from recovery data");
    r.chunks_from_replicas = 0;
    r.chunks_repaired_par2 = 1;
    EXPECT_EQ(describeRepairOutcome(r), "1 was rebuilt from recovery data");
}

// Links planted in the archive folder make the pass fail with the refusal before it reads,
// writes or removes anything behind them: a `recovery` link to another archive's sets, and a
// chunk named in a folder that is a link (whose leftovers would otherwise be removed there and
// whose rebuilt chunk would be written there).
TEST(RepairPass, LinksPlantedInTheArchiveAreRefusedBeforeAnythingIsTouched) {
    struct Case {
        const char* name;
        // Plants the links; returns the path the refusal names.
        std::function<fs::path(const test::TestArchive&, const test::PlantedLinks&)> plant;
    };
    const std::vector<Case> cases = {
        {"recovery link", [](const test::TestArchive&,
                             const test::PlantedLinks& planted) { return planted.plant("recovery", planted.outside); }},
        {"chunk in a linked folder",
         [](const test::TestArchive& a, const test::PlantedLinks& planted) {
             const std::string part1 = a.manifest.chunks[0].filename;
             // The chunk is moved to where the link will point, so the altered name still leads to
             // real bytes. A pass that followed the link would find a healthy chunk there and go
             // on.
             fs::rename(a.dir / part1, planted.outside / part1);
             const std::string text = test::readFileText(a.dir / "manifest.toml");
             const std::size_t at = text.find("\"" + part1 + "\"");
             EXPECT_NE(at, std::string::npos);
             // Inserts "v/" right after the opening quote, turning "name" into "v/name". The
             // search included both quotes, so it cannot stop at a longer name that merely begins
             // with the chunk's.
             test::writeText(a.dir / "manifest.toml", text.substr(0, at + 1) + "v/" + text.substr(at + 1));
             // The list has to agree with the edited manifest; otherwise a checksum mismatch could
             // be reported in place of the refusal of the link. The link itself is planted after
             // this, so the list is built while the folder holds none.
             archive::buildChecksumListUnguarded(a.dir);
             return planted.plant("v", planted.outside);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PlantedLinks planted;
        const test::TestArchive archive = test::buildTestArchive(planted.archive, test::oneChunkArchiveOptions());
        const std::string part1 = archive.manifest.chunks[0].filename;
        // Bait in the outside folder: the names are those of the chunk's leftover and of its set,
        // so a pass that followed a link would remove the first and read or replace the second.
        test::writeText(planted.outside / (part1 + ".partial"), "another run's");
        test::writeText(planted.outside / (part1 + ".par2"), "another archive's set");
        const fs::path refused = c.plant(archive, planted);
        // Taken after the links are planted, because one case moves a chunk into the outside
        // folder as part of its setup.
        const auto before = planted.outsideFiles();
        EXPECT_EQ(errorOf([&] { runRepairPass(archive.dir, {}, true); }), test::linkRefusal(refused));
        EXPECT_EQ(planted.outsideFiles(), before);
        EXPECT_EQ(archive::readArchiveStatus(archive.dir, "state"), "failed");
    }
}

}  // namespace
}  // namespace ovl::integrity
