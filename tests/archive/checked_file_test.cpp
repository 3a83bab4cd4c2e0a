// A file taken at its word is read only as the door found it: the same file (device, node, size,
// change time), of an owner that counts, or one this command wrote there since; and a copy kept
// for a rollback is read the same way, within a bound.
#include "archive/checked_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "archive/archive_owners.h"
#include "archive/bounded_file.h"
#include "archive/file_snapshot.h"
#include "core/atomic_file.h"
#include "test_support/archive_tree.h"
#include "test_support/error_text.h"
#include "test_support/temp_dir.h"

namespace ovl::archive {
namespace {

namespace fs = std::filesystem;
using test::writeText;

// Used both as the uid and gid handed to lchown and as the account the expected refusals name.
constexpr unsigned kNobody = 65534;
// 32 bytes long; the rollback test passes exactly this size as its bound.
const std::string kDoorBytes = "[tool]\nname = \"ostrandvale-cli\"\n";

// A refusal leaves here as an exception, for errorOf to catch; a status other than ok only fails
// the test, and the text is still returned. The bound is 1 MiB, far above what these tests write
// for it.
std::string readOwn(const fs::path& archive, const std::string& name) {
    std::string text;
    int error = 0;
    EXPECT_EQ(readOwnFileBounded(archive, name, 1 << 20, text, error), BoundedReadStatus::ok);
    return text;
}

// Each case passes the door first, then runs its change, then reads. The order matters: a change
// made before the door would simply become the file the door saw.
TEST(CheckedFile, AReadAfterTheDoorIsHeldToTheFileTheDoorSaw) {
    const std::string changed = changedSinceCheckedProblem("manifest.toml");
    const struct {
        const char* name;
        std::function<void(const fs::path&)> meanwhile;
        std::string read;  // what a read after the door gets, when it is not refused
        // Empty when the read must succeed.
        std::string error;
    } cases[] = {
        {"left alone", [](const fs::path&) {}, kDoorBytes, ""},
        {"another file of the same owner renamed over it",
         [](const fs::path& a) {
             // The same 32 bytes as the original, so neither content nor size gives the swap away;
             // the renamed file is still another inode.
             writeText(a / "kept-copy.toml", kDoorBytes);
             fs::rename(a / "kept-copy.toml", a / "manifest.toml");
         },
         "", changed},
        {"grown in place", [](const fs::path& a) { writeText(a / "manifest.toml", kDoorBytes + "[more]\n"); }, "",
         changed},
        {"written by this command",
         [](const fs::path& a) { core::writeStringAtomically(a / "manifest.toml", "[tool]\n", "manifest.toml"); },
         "[tool]\n", ""},
        {"written by this command, then another renamed over it",
         [](const fs::path& a) {
             // The replacement holds the same 7 bytes this command wrote, so the refusal shows
             // that an own write vouches for that one file and not for whatever later takes its
             // name.
             core::writeStringAtomically(a / "manifest.toml", "[tool]\n", "manifest.toml");
             writeText(a / "theirs.toml", "[tool]\n");
             fs::rename(a / "theirs.toml", a / "manifest.toml");
         },
         "", changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path a = dir.path() / "archive";
        writeText(a / "manifest.toml", kDoorBytes);
        requireOwnArchiveFiles(a);
        c.meanwhile(a);
        std::string read;
        // When readOwn throws, the assignment never happens and read stays empty, which is why
        // refused cases expect "".
        EXPECT_EQ(test::errorOf([&] { read = readOwn(a, "manifest.toml"); }), c.error);
        EXPECT_EQ(read, c.read);
        // The copy a rollback keeps is read the same way.
        EXPECT_EQ(test::errorOf([&] { snapshotOwnFile(a, "manifest.toml", 1 << 20); }), c.error);
    }
}

TEST(CheckedFile, ANameTheDoorFoundEmptyIsTakenAsItIsWhenItsOwnerCounts) {
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    writeText(a / "manifest.toml", kDoorBytes);
    requireOwnArchiveFiles(a);
    // Created after the door ran, so there is no earlier file to hold it to and only its owner
    // decides.
    writeText(a / "image.index", "# index\n");
    EXPECT_EQ(readOwn(a, "image.index"), "# index\n");
    // The expectations above have already run by now; without root only the foreign owner part is
    // left out.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    writeText(a / "files.sha256", "theirs\n");
    ASSERT_EQ(::lchown((a / "files.sha256").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(test::errorOf([&] { readOwn(a, "files.sha256"); }), anotherAccountsFileProblem("files.sha256", kNobody));
}

TEST(CheckedFile, ACopyKeptForARollbackIsBoundedAndOfAnOwnerThatCounts) {
    test::TempDir dir;
    const fs::path a = dir.path() / "archive";
    writeText(a / "manifest.toml", kDoorBytes);
    requireOwnArchiveFiles(a);
    // The bound equals the file's size, 32 bytes, and the copy is still taken: the limit is
    // inclusive.
    const FileSnapshot kept = snapshotOwnFile(a, "manifest.toml", kDoorBytes.size());
    EXPECT_TRUE(kept.existed);
    EXPECT_EQ(std::string(kept.bytes.begin(), kept.bytes.end()), kDoorBytes);
    // A missing file is no error but a snapshot with existed false. This has to come before the
    // block below, which creates that very name.
    EXPECT_FALSE(snapshotOwnFile(a, "manifest.toml.p7s", 16).existed);
    // A sparse file far larger than the bound is refused by its size, never read.
    {
        const fs::path large = a / "manifest.toml.p7s";
        writeText(large, "");
        // resize_file needs an existing file, hence the empty write first. The cast matters too:
        // 10 << 30 is 10 GiB and would overflow an int.
        fs::resize_file(large, std::uintmax_t{10} << 30);
    }
    EXPECT_EQ(test::errorOf([&] { snapshotOwnFile(a, "manifest.toml.p7s", 1 << 20); }),
              (a / "manifest.toml.p7s").string() +
                  " is larger than 1.00 MiB and cannot be kept for a rollback, so it is damaged or not the archive's: "
                  "move it out of the archive folder and run the command again, which writes a new one");
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
    // 7 bytes, well within the 1 MiB bound, so only the owner can cause the refusal.
    writeText(a / "image-files.tsv", "theirs\n");
    ASSERT_EQ(::lchown((a / "image-files.tsv").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(test::errorOf([&] { snapshotOwnFile(a, "image-files.tsv", 1 << 20); }),
              anotherAccountsFileProblem("image-files.tsv", kNobody));
}

}  // namespace
}  // namespace ovl::archive
