/*
 * Exercises the file writers against real temporary folders and compares the resulting bytes,
 * modes, folder listings and exact error texts. The atomic writer is expected to build a temporary
 * beside the target and rename it into place, so a failure leaves the old target and no temporary;
 * the appender instead opens the file itself under a lock. Small helpers read and plant files
 * without going through the code under test. The umask and the lock-wait variable belong to the
 * whole process, so scope objects set them and their lifetimes matter to the tests.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tool_error.h"
#include "core/lock_wait.h"
#include "platform/process_id.h"
#include "test_support/error_text.h"
#include "test_support/external_tools.h"
#include "test_support/folder_lock_holder.h"
#include "test_support/scoped_environment.h"
#include "test_support/small_tmpfs.h"
#include "test_support/temp_dir.h"

namespace ovl::core {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as an empty string, so only a comparison with non-empty
// text proves that the file exists.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Plants a file without using the writers under test. An existing file is truncated but keeps its
// mode, and the temporary stream closes it at the end of the statement, so the bytes can be read
// straight afterwards.
void writePlain(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Directory iteration has no defined order, hence the sort. Subfolders are listed by name but not
// entered.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// fs::status follows links, so this is the mode of the file a link points to. The mask drops the
// set-id and sticky bits.
unsigned modeOf(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; }

// Sets a umask for one scope: every file the writer makes takes its mode from it.
class UmaskScope {
public:
    // umask() can only be read by setting it, so one call both installs the new mask and yields
    // the one to restore. The mask is process-wide, so nested scopes must end in reverse order.
    explicit UmaskScope(mode_t mask) : previous_(umask(mask)) {}
    ~UmaskScope() { umask(previous_); }

private:
    mode_t previous_;
};

TEST(WriteFileAtomically, CreatesReplacesAndLeavesNothingElse) {
    test::TempDir dir;
    // With this mask a new file gets 0644 & ~077 = 0600.
    const UmaskScope mask(077);
    const auto target = dir.path() / "MANIFEST.sha256";

    writeStringAtomically(target, "first\n", "checksum list");
    EXPECT_EQ(readAll(target), "first\n");
    // The old content is longer than the new, so writing over it in place without truncating would
    // leave a visible tail.
    writePlain(target, "old content that is longer than the new one\n");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    writeStringAtomically(target, "new\n", "checksum list");
    EXPECT_EQ(readAll(target), "new\n");
    EXPECT_EQ(modeOf(target), 0600u);

    // The explicit length of 5 keeps the embedded zero bytes; built from the literal alone, the
    // string would end after "a".
    const std::string binary("a\0b\0c", 5);
    writeFileAtomically(target, binary.data(), binary.size(), "checksum list");
    EXPECT_EQ(readAll(target), binary);
    // A null pointer is accepted together with size zero and gives an empty file. Existence and
    // size are checked because readAll() cannot tell an empty file from a missing one.
    writeFileAtomically(target, nullptr, 0, "checksum list");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"MANIFEST.sha256"});
}

TEST(WriteFileAtomically, ReportsEachStageAndKeepsTheTarget) {
    test::TempDir dir;
    const auto folderTarget = dir.path() / "busy";
    // The child makes the folder non-empty, and its survival is checked at the end.
    fs::create_directories(folderTarget / "inside");

    // (target, message, whether the temporary was written whole before the failure)
    struct Case {
        fs::path target;
        std::string expected;
        bool written;
    } cases[] = {
        {dir.path() / "missing" / "summary.txt",
         "creating temporary file for archive summary in " + (dir.path() / "missing").string() +
             ": no such file or folder (errno 2: No such file or directory)",
         false},
        {"summary.txt", "atomic file target has no parent: summary.txt", false},
        // A folder cannot be replaced by a file: the commit fails after the temporary was written.
        {folderTarget,
         "committing archive summary in " + dir.path().string() + ": Is a directory (errno 21: Is a directory)", true},
    };
    // Each case runs twice, without and with the progress argument, to show that asking for
    // progress does not change the error.
    for (const auto& c : cases) {
        EXPECT_EQ(test::errorOf([&] { writeStringAtomically(c.target, "text", "archive summary"); }), c.expected);
        // The caller that asks is told which temporary it was and how far the write came.
        AtomicWriteProgress progress;
        EXPECT_EQ(test::errorOf([&] { writeStringAtomically(c.target, "text", "archive summary", progress); }),
                  c.expected);
        EXPECT_EQ(progress.written, c.written) << c.target;
        // Without a parent folder the write fails before a temporary name is chosen, so the path
        // stays empty.
        if (!c.target.has_parent_path()) {
            EXPECT_EQ(progress.temporary, fs::path()) << c.target;
            continue;
        }
        // The temporary must share the target's folder, since a rename is atomic only within one
        // filesystem. In the "missing" case the name is reported although the file could not be
        // created.
        EXPECT_EQ(progress.temporary.parent_path(), c.target.parent_path());
        const std::string name = progress.temporary.filename();
        // For the target "busy" the stem is "busy.ostrandvale-tmp.", the process id and a dot. The
        // number that follows varies, so only the pattern check covers it.
        const std::string stem = c.target.filename().string() + ".ostrandvale-tmp." + std::to_string(getpid()) + ".";
        EXPECT_TRUE(name.starts_with(stem) && isAtomicTemporaryName(name)) << name;
    }
    // A failed write must not create the missing parent, nor drop a file into the working
    // directory.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_FALSE(fs::exists("summary.txt"));
    EXPECT_TRUE(fs::is_directory(folderTarget / "inside"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"busy"});
}

// A full filesystem fails the write itself: the temporary goes, the old bytes stay.
TEST(WriteFileAtomically, AFullDiskLeavesTheOldTargetAndNoTemporary) {
    test::TempDir dir;
    const fs::path mountPoint = dir.path() / "small";
    const test::SmallTmpfs small(mountPoint, "64k");
    if (!small.mounted()) GTEST_SKIP() << "skipped: cannot mount a small tmpfs here";

    const auto target = mountPoint / "status.txt";
    writeStringAtomically(target, "old\n", "status file");
    // 1 MiB is sixteen times the 64k filesystem, so the temporary can be created but not filled.
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(test::errorOf([&] { writeStringAtomically(target, big, "status file"); }),
              "writing temporary file for status file in " + mountPoint.string() +
                  ": the storage is full (errno 28: No space left on device)");
    EXPECT_EQ(readAll(target), "old\n");
    EXPECT_EQ(namesIn(mountPoint), std::vector<std::string>{"status.txt"});
}

// Storage that became read-only is named as such, with the folder the file was to go in.
TEST(WriteFileAtomically, ReadOnlyStorageIsNamedWithItsFolder) {
    test::TempDir dir;
    const fs::path mountPoint = dir.path() / "readonly";
    const test::SmallTmpfs small(mountPoint, "64k");
    if (!small.mounted()) GTEST_SKIP() << "skipped: cannot mount a small tmpfs here";
    const auto target = mountPoint / "ARCHIVE_STATUS.txt";
    // This has to be written before the remount, so that there are old bytes to keep.
    writeStringAtomically(target, "old\n", "ARCHIVE_STATUS.txt");
    ASSERT_TRUE(test::runShell("mount -o remount,ro '" + mountPoint.string() + "'"));
    EXPECT_EQ(test::errorOf([&] { writeStringAtomically(target, "new\n", "ARCHIVE_STATUS.txt"); }),
              "creating temporary file for ARCHIVE_STATUS.txt in " + mountPoint.string() +
                  ": the storage is read-only (errno 30: Read-only file system)");
    EXPECT_EQ(readAll(target), "old\n");
}

// The mode of a new file is 0644 less the umask, whichever writer makes it.
TEST(WriteFileAtomically, TakesTheModeFromTheUmask) {
    // The mode is 0644 & ~mask. For 027 the group keeps read and others lose everything, giving
    // 0640; for 002 nothing changes, because 0644 grants no write to others in the first place.
    const struct {
        mode_t mask;
        unsigned mode;
    } cases[] = {{077, 0600u}, {022, 0644u}, {002, 0644u}, {027, 0640u}};
    for (const auto& c : cases) {
        // A fresh folder for each mask makes both calls create their file; appending to an
        // existing one would keep its old mode.
        test::TempDir dir;
        const UmaskScope mask(c.mask);
        writeStringAtomically(dir.path() / "manifest.toml", "x\n", "manifest");
        appendFileLocked(dir.path() / "history.tsv", "x\n", "health history");
        EXPECT_EQ(modeOf(dir.path() / "manifest.toml"), c.mode) << std::oct << c.mask;
        EXPECT_EQ(modeOf(dir.path() / "history.tsv"), c.mode) << std::oct << c.mask;
    }
}

// A link planted under the target's name is replaced; the file it points to keeps its bytes.
TEST(WriteFileAtomically, NeverWritesThroughALink) {
    test::TempDir dir;
    const auto outside = dir.path() / "outside.txt";
    writePlain(outside, "keep\n");
    fs::create_directories(dir.path() / "archive");
    const auto target = dir.path() / "archive" / "ARCHIVE_STATUS.txt";
    fs::create_symlink(outside, target);
    // The rename replaces the directory entry, which is the link itself, so the file it points to
    // is not touched.
    writeStringAtomically(target, "state=complete\n", "archive status");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readAll(target), "state=complete\n");
    EXPECT_EQ(readAll(outside), "keep\n");

    const auto log = dir.path() / "archive" / "archive.log";
    // Appending has to open the existing name and cannot replace it, so a link there is refused
    // with an error instead of followed.
    fs::create_symlink(outside, log);
    EXPECT_EQ(test::errorOf([&] { appendFileLocked(log, "line\n", "archive log"); }),
              "opening archive log (errno 40: Too many levels of symbolic links)");
    EXPECT_EQ(readAll(outside), "keep\n");
}

// Temporaries of a writer that is gone go with the next write into their folder; those of a
// writer that may still be at work stay: this process's own, a running process's, and one whose
// lock another open file holds (a writer on another machine sharing the folder).
TEST(WriteFileAtomically, RemovesOnlyStaleTemporariesOfItsFolder) {
    test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    fs::create_directories(archive / "specs");
    // Beyond every process id the system hands out.
    const std::string gone = "4194305";
    const std::string own = std::to_string(getpid());
    // The number after the marker is the writer's process id. Process 1 is always running and so
    // counts as possibly at work, 99999999999 is larger than a process id can be, and "x" is no
    // number, so that name is not a temporary at all.
    struct Case {
        std::string name;
        bool locked;
        bool removed;
    } cases[] = {
        {"ARCHIVE_STATUS.txt.ostrandvale-tmp." + gone + ".0", false, true},
        {"manifest.toml.ostrandvale-tmp.99999999999.3", false, true},
        {"SUMMARY.txt.ostrandvale-tmp." + gone + ".1", true, false},
        {"README.txt.ostrandvale-tmp.1.2", false, false},
        {"RECOVERY.md.ostrandvale-tmp." + own + ".4", false, false},
        {"notes.ostrandvale-tmp.x.1", false, false},
    };
    std::vector<int> locks;
    for (const auto& c : cases) {
        writePlain(archive / c.name, "partial");
        if (!c.locked) continue;
        // flock() locks belong to the open file, not the process, so this descriptor conflicts
        // with another open even within the same process. It must stay open until the checks are
        // done, as closing it would release the lock.
        const int fd = open((archive / c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        locks.push_back(fd);
    }
    writePlain(archive / "specs" / ("zstd.md.ostrandvale-tmp." + gone + ".0"), "partial");

    writeStringAtomically(archive / "ARCHIVE_STATUS.txt", "state=repairing\n", "archive status");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(archive / c.name), !c.removed) << c.name;
    // Another folder is swept only when something is written into it.
    EXPECT_TRUE(fs::exists(archive / "specs" / ("zstd.md.ostrandvale-tmp." + gone + ".0")));
    writeStringAtomically(archive / "specs" / "zstd.md", "# zstd frame format\n", "zstd.md");
    EXPECT_EQ(namesIn(archive / "specs"), std::vector<std::string>{"zstd.md"});
    for (const int fd : locks) close(fd);
}

TEST(AtomicTemporaryNames, FollowTheFixedPattern) {
    // The name is the target's with the marker, the process id and a counter appended, in that
    // order.
    EXPECT_EQ(atomicTemporaryPath("/a/MANIFEST.sha256", 4120, 7),
              fs::path("/a/MANIFEST.sha256.ostrandvale-tmp.4120.7"));
    // Both numbers must be present, consist of digits and end the name: a missing, empty or
    // non-numeric id fails, and so does a trailing ".bak".
    struct Case {
        const char* name;
        bool temporary;
    } cases[] = {
        {"MANIFEST.sha256.ostrandvale-tmp.4120.7", true},
        {"x.ostrandvale-tmp.1.0", true},
        {"MANIFEST.sha256", false},
        {"x.ostrandvale-tmp.1", false},
        {"x.ostrandvale-tmp.a.0", false},
        {"x.ostrandvale-tmp.1.0.bak", false},
        {"x.ostrandvale-tmp..0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAtomicTemporaryName(c.name), c.temporary) << c.name;
}

TEST(AppendFileLocked, CreatesAppendsAndNamesTheFailingStep) {
    test::TempDir dir;
    const UmaskScope mask(077);
    const auto history = dir.path() / "history.tsv";
    appendFileLocked(history, "one\n", "health history");
    // An empty record is no error and leaves the file's content as it was.
    appendFileLocked(history, "", "health history");
    appendFileLocked(history, "two\n", "health history");
    EXPECT_EQ(readAll(history), "one\ntwo\n");
    EXPECT_EQ(modeOf(history), 0600u);

    // The parent folder is not created on the way, unlike the file itself.
    EXPECT_EQ(test::errorOf([&] { appendFileLocked(dir.path() / "no" / "h.tsv", "x", "health history"); }),
              "opening health history (errno 2: No such file or directory)");
    EXPECT_EQ(test::errorOf([&] { appendFileLocked(dir.path(), "x", "health history"); }),
              "opening health history (errno 21: Is a directory)");
}

// Anyone who may open the file may lock it, through a read-only open: a lock of either mode is
// waited for up to the bound and then reported naming its holder, the file as it was; one let
// go within the bound only delays the record.
TEST(AppendFileLocked, WaitsForAnotherProcesssLockOnlyUpToTheBound) {
    test::TempDir dir;
    const auto history = dir.path() / "history.tsv";
    appendFileLocked(history, "one\n", "health history");
    // A shared lock held elsewhere blocks the appender just as an exclusive one does, so both
    // modes must give the same results.
    for (const bool exclusive : {true, false}) {
        {
            // A bound of 0 seconds makes the append give up without a real wait. The inner block
            // ends this setting and the holder's lifetime before the second half sets its own.
            const test::ScopedEnvironment wait(kLockWaitVariable, "0");
            test::FolderLockHolder holder(history, exclusive);
            ASSERT_TRUE(holder.held());
            EXPECT_EQ(test::errorOf([&] { appendFileLocked(history, "two\n", "health history " + history.string()); }),
                      "another process holds the lock on health history " + history.string() + " (process " +
                          std::to_string(holder.pid()) + ", account " + platform::accountName(::getuid()) +
                          ") and did not let go of it within 0 seconds; run this again when it has")
                << exclusive;
            EXPECT_EQ(readAll(history), "one\n");
        }
        // The 60-second bound is far above the 300 ms for which the lock is kept, so a slow
        // machine should not turn the delay into a failure.
        const test::ScopedEnvironment wait(kLockWaitVariable, "60");
        std::optional<test::FolderLockHolder> holder(std::in_place, history, exclusive);
        ASSERT_TRUE(holder->held());
        std::thread letGo([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            holder->release();
        });
        EXPECT_EQ(test::errorOf([&] { appendFileLocked(history, "two\n", "health history"); }), "") << exclusive;
        // The thread uses the holder by reference, so it must be joined before the holder goes out
        // of scope.
        letGo.join();
        EXPECT_EQ(readAll(history), "one\ntwo\n") << exclusive;
        // Back to one record, so that the pass with the other lock mode starts from the same
        // content.
        writePlain(history, "one\n");
    }
}

TEST(FlushAndRename, ReplaceTheTargetOrNameTheFault) {
    test::TempDir dir;
    const auto partial = dir.path() / "image.img.zst.part0001.partial";
    const auto final = dir.path() / "image.img.zst.part0001";
    writePlain(partial, "chunk");
    writePlain(final, "stale");
    // Flushing before the rename means the final name should not appear with data that has yet to
    // reach the disk.
    flushFileToStableStorage(partial);
    renameReplacing(partial, final, "commit chunk file");
    EXPECT_EQ(readAll(final), "chunk");
    EXPECT_FALSE(fs::exists(partial));

    const auto missing = dir.path() / "gone";
    EXPECT_EQ(test::errorOf([&] { flushFileToStableStorage(missing); }),
              "open for flush: " + missing.string() + " (errno 2: No such file or directory)");
    // The rename error carries only the caller's label, whereas the flush error above also names
    // the path. The existing target must survive the failed rename.
    EXPECT_EQ(test::errorOf([&] { renameReplacing(missing, final, "commit chunk file"); }),
              "commit chunk file (errno 2: No such file or directory)");
    EXPECT_EQ(readAll(final), "chunk");
}

TEST(EnsureDirectory, CreatesTheChainOnceAndNamesTheFault) {
    test::TempDir dir;
    const UmaskScope mask(022);
    const auto nested = dir.path() / "a" / "b" / "c";
    // The result tells whether the call created the folder: true the first time, false once it is
    // there.
    EXPECT_TRUE(ensureDirectory(nested));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_FALSE(ensureDirectory(nested));
    // Appending an empty component gives a path with a trailing slash, which must neither hide an
    // existing folder nor make a new one look as if it already existed.
    EXPECT_FALSE(ensureDirectory(dir.path() / "a" / "b" / ""));
    EXPECT_TRUE(ensureDirectory(dir.path() / "a" / "d" / ""));
    // A new folder gets 0777 & ~022 = 0755.
    EXPECT_EQ(modeOf(nested), 0755u);

    const auto file = dir.path() / "plain";
    writePlain(file, "x");
    // A plain file in the middle of the chain and one at its end give different faults: the first
    // cannot be entered, the second already occupies the name.
    EXPECT_EQ(test::errorOf([&] { ensureDirectory(file / "sub"); }),
              "failed to create directory " + (file / "sub").string() + ": Not a directory");
    EXPECT_EQ(test::errorOf([&] { ensureDirectory(file); }),
              "failed to create directory " + file.string() + ": File exists");
}

}  // namespace
}  // namespace ovl::core
