/*
 * Checks copying a folder of supporting material into an archive's provenance folder: what is
 * copied and recorded, what is refused, and how a copy is repeated or taken back after an
 * interruption. checkProvenanceFolder examines the material before the archive exists, and
 * copyProvenanceFolder makes the copy and returns a record of path, size and digest per file.
 * After a stop, redoProvenanceCopy replaces an unfinished copy, while claimCopiedProvenance uses
 * the records to recognise the files that are still as written. The tests work on real files,
 * links and pipes in a temporary directory.
 */
#include "capture/provenance_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/tool_error.h"
#include "core/digest.h"
#include "core/inherited_ownership.h"
#include "core/log.h"
#include "core/written_files.h"
#include "platform/folder_boundary.h"
#include "test_support/error_text.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders it needs and truncates a file that exists, so it serves both to build
// a tree and to alter a copy in place. The stream closes at the end of the statement, so the text
// is on disk when the function returns.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string. That is why the test with an empty file
// checks its copy with is_regular_file instead of by its text.
std::string readFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the real copy and drops its records; an empty result means that it succeeded and its files
// now lie in the archive.
std::string copyError(const fs::path& archive, const fs::path& folder) {
    return test::errorOf([&] { copyProvenanceFolder(archive, folder); });
}

// The archive and the material are sibling folders, so neither lies within the other unless a test
// arranges it. Each test gets its own fixture object and so its own directory.
class ProvenanceFolder : public ::testing::Test {
protected:
    fs::path archive() const { return tmp_.path() / "archive"; }
    fs::path folder() const { return tmp_.path() / "material"; }
    void SetUp() override {
        fs::create_directories(archive());
        fs::create_directories(folder());
    }
    test::TempDir tmp_;
};

TEST_F(ProvenanceFolder, CopiesEveryRegularFileWithItsSubFoldersAndLogsTheCount) {
    writeFile(folder() / "a.jpg", "label photo");
    writeFile(folder() / "scans" / "b.pdf", "receipt");
    writeFile(folder() / "scans" / "deeper" / "c.txt", "");
    fs::create_directories(folder() / "empty");
    ::chmod((folder() / "a.jpg").c_str(), 0600);
    // An ordinary open of a pipe for reading waits until a writer comes, so the copy has to tell
    // by the file's type that it must not read this one.
    ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0644), 0);  // not a regular file: passed over

    std::vector<CaptureProvenanceFile> copied;
    {
        // The log scope covers this copy alone and ends with the block, before archive.log is read
        // below.
        core::ArchiveLogScope log(archive());
        copied = copyProvenanceFolder(archive(), folder());
    }
    // The order of the returned records is not part of the contract checked here, so they are
    // sorted by path before the comparison.
    std::sort(copied.begin(), copied.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // Paths are relative to the provenance folder and use forward slashes. The sizes are byte
    // counts, 11 for "label photo" and 7 for "receipt", and an empty file is recorded with size 0
    // and the digest of no data.
    const std::vector<CaptureProvenanceFile> recorded = {
        {"a.jpg", 11, core::sha256Hex("label photo", 11)},
        {"scans/b.pdf", 7, core::sha256Hex("receipt", 7)},
        {"scans/deeper/c.txt", 0, core::sha256Hex("", 0)},
    };
    EXPECT_EQ(copied, recorded);
    EXPECT_EQ(readFileText(archive() / "provenance" / "a.jpg"), "label photo");
    EXPECT_EQ(readFileText(archive() / "provenance" / "scans" / "b.pdf"), "receipt");
    EXPECT_TRUE(fs::is_regular_file(archive() / "provenance" / "scans" / "deeper" / "c.txt"));
    EXPECT_FALSE(fs::exists(archive() / "provenance" / "pipe"));
    // Folders are made only for the files they hold, so an empty one leaves no trace.
    EXPECT_FALSE(fs::exists(archive() / "provenance" / "empty"));
    // Whoever owned the original, later unelevated readers of the archive can read the copy.
    EXPECT_EQ(fs::status(archive() / "provenance" / "a.jpg").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_NE(readFileText(archive() / "archive.log").find("INFO  Copied 3 provenance file(s) into provenance/\n"),
              std::string::npos);

    // A second copy into the same archive stops at the first file it meets.
    const auto message = copyError(archive(), folder());
    // rfind with position 0 can match only at the start, so this is a prefix test. The name in the
    // middle is left open, because it depends on which file the copy meets first.
    EXPECT_EQ(message.rfind("provenance/", 0), 0u) << message;
    EXPECT_EQ(message.substr(message.size() - std::string(" already exists in the archive").size()),
              " already exists in the archive");
}

TEST_F(ProvenanceFolder, RefusesWhatItCannotCarry) {
    const fs::path file = tmp_.path() / "photo.jpg";
    writeFile(file, "x");
    EXPECT_EQ(copyError(archive(), file), "--provenance-dir is not a folder: " + file.string());
    EXPECT_EQ(copyError(archive(), tmp_.path() / "missing"),
              "--provenance-dir is not a folder: " + (tmp_.path() / "missing").string());

    fs::create_directories(folder() / "one" / "two");
    // Folders alone are not material: one/two exists, but there is no file to carry.
    EXPECT_EQ(copyError(archive(), folder()), "--provenance-dir has no files to copy: " + folder().string());
    EXPECT_FALSE(fs::exists(archive() / "provenance"));

    // A link is refused even when it points at a regular file, wherever it lies.
    fs::create_symlink(file, folder() / "one" / "two" / "link.jpg");
    EXPECT_EQ(copyError(archive(), folder()), "--provenance-dir contains a link, which an archive cannot carry: " +
                                                  (folder() / "one" / "two" / "link.jpg").string());
    // Each refused entry is removed before the next is planted, so that the message has only one
    // possible cause.
    fs::remove(folder() / "one" / "two" / "link.jpg");
    // This link leads to the directory that contains the material folder itself, so following it
    // would bring the walk back to where it began.
    fs::create_directory_symlink(tmp_.path(), folder() / "dirlink");
    EXPECT_EQ(copyError(archive(), folder()),
              "--provenance-dir contains a link, which an archive cannot carry: " + (folder() / "dirlink").string());
    fs::remove(folder() / "dirlink");

    // No list can name a file whose name holds a line break.
    writeFile(folder() / "one" / "a\nb.txt", "x");
    EXPECT_EQ(copyError(archive(), folder()),
              "cannot list a file whose name holds a line break: " + (folder() / "one" / "a\nb.txt").string());
    // After all the refusals above there is still no provenance folder, so they come before the
    // first write.
    EXPECT_FALSE(fs::exists(archive() / "provenance"));
}

TEST_F(ProvenanceFolder, TheCheckBeforeTheArchiveExistsMeetsTheCopysRefusalsWithoutWriting) {
    const fs::path file = tmp_.path() / "photo.jpg";
    writeFile(file, "x");
    // Neither out nor archive-new exists, and the check must not create even the parent.
    const fs::path notYet = tmp_.path() / "out" / "archive-new";
    struct Case {
        const char* name;
        std::function<fs::path()> prepare;  // returns the folder to name
        std::string message;
    };
    // The messages are built with the table, but prepare runs only inside the loop, so the cases
    // build on each other and their order matters. The empty-folder case makes the folder one that
    // the link case uses, and the last case first removes that link.
    const Case cases[] = {
        {"a file", [&] { return file; }, "--provenance-dir is not a folder: " + file.string()},
        {"an empty folder",
         [&] {
             fs::create_directories(folder() / "one" / "two");
             return folder();
         },
         "--provenance-dir has no files to copy: " + folder().string()},
        {"a link inside",
         [&] {
             fs::create_symlink(file, folder() / "one" / "link.jpg");
             return folder();
         },
         "--provenance-dir contains a link, which an archive cannot carry: " +
             (folder() / "one" / "link.jpg").string()},
        // A second name of a file outside the folder: the folder's owner may have made it to a
        // file only root can read.
        {"a file with a second name",
         [&] {
             fs::remove(folder() / "one" / "link.jpg");
             // photo.jpg now has a link count of 2, although either name still looks like a
             // regular file.
             fs::create_hard_link(file, folder() / "one" / "linked.jpg");
             return folder();
         },
         "provenance file has more than one link: " + (folder() / "one" / "linked.jpg").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path named = c.prepare();
        EXPECT_EQ(test::errorOf([&] { checkProvenanceFolder(notYet, named); }), c.message);
        EXPECT_FALSE(fs::exists(tmp_.path() / "out"));
        // The same folder is then given to the copy, which must refuse it in the same words as the
        // check did.
        EXPECT_EQ(copyError(archive(), named), c.message);
    }
    fs::remove(folder() / "one" / "linked.jpg");
    writeFile(folder() / "one" / "a.jpg", "photo");
    EXPECT_EQ(test::errorOf([&] { checkProvenanceFolder(notYet, folder()); }), "");
    EXPECT_FALSE(fs::exists(tmp_.path() / "out"));
}

TEST_F(ProvenanceFolder, ACopyDoneAgainReplacesWhatAnUnfinishedOneLeft) {
    writeFile(folder() / "a.jpg", "photo");
    writeFile(folder() / "scans" / "b.pdf", "receipt");
    writeFile(archive() / "provenance" / "a.jpg", "ph");  // cut short by the stopped run
    // The plain copy would stop at the a.jpg already present; the redo has to replace it and also
    // add the file that the stopped run never reached.
    redoProvenanceCopy(archive(), folder());
    EXPECT_EQ(readFileText(archive() / "provenance" / "a.jpg"), "photo");
    EXPECT_EQ(readFileText(archive() / "provenance" / "scans" / "b.pdf"), "receipt");

    // A folder that is gone is refused before anything of the earlier copy goes.
    fs::remove_all(folder());
    EXPECT_EQ(test::errorOf([&] { redoProvenanceCopy(archive(), folder()); }),
              "--provenance-dir is not a folder: " + folder().string());
    EXPECT_EQ(readFileText(archive() / "provenance" / "a.jpg"), "photo");
}

// Done again by a resume, the copy is the archive's owner's as the journal is: files with its
// mode, folders with the search bit beside each read bit.
TEST_F(ProvenanceFolder, ACopyDoneAgainByAResumeTakesTheArchivesOwnerAndMode) {
    writeFile(folder() / "scans" / "b.pdf", "receipt");
    writeFile(archive() / "capture-state.toml", "journal\n");
    ASSERT_EQ(::chmod((archive() / "capture-state.toml").c_str(), 0640), 0);
    // The journal file must exist with mode 0640 before the scope names it as the model, and the
    // scope has to stay alive until the copy is done.
    const core::ArchiveOwnershipScope ownership(archive(), "capture-state.toml");
    redoProvenanceCopy(archive(), folder());
    const fs::perms file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    // With files at 0640 the folders come out as 0750: owner and group can read and so get the
    // search bit, others get neither. From this line on the local name hides the fixture's
    // folder(), so the copy has to be made above it.
    const fs::perms folder = file | fs::perms::owner_exec | fs::perms::group_exec;
    EXPECT_EQ(fs::status(archive() / "provenance" / "scans" / "b.pdf").permissions(), file);
    EXPECT_EQ(fs::status(archive() / "provenance" / "scans").permissions(), folder);
    EXPECT_EQ(fs::status(archive() / "provenance").permissions(), folder);
}

TEST_F(ProvenanceFolder, AnExistingTargetIsNeverOverwritten) {
    writeFile(folder() / "scans" / "b.pdf", "new");
    writeFile(archive() / "provenance" / "scans" / "b.pdf", "kept");
    // With a single source file the message is known in full, unlike in the first test.
    EXPECT_EQ(copyError(archive(), folder()), "provenance/scans/b.pdf already exists in the archive");
    EXPECT_EQ(readFileText(archive() / "provenance" / "scans" / "b.pdf"), "kept");

    // A parent that is a file cannot be created.
    fs::remove_all(archive() / "provenance");
    writeFile(archive() / "provenance" / "scans", "a file in the way");
    const auto message = copyError(archive(), folder());
    // Only the part up to the colon is compared; the reason that follows is left open.
    EXPECT_EQ(message.rfind("cannot create " + (archive() / "provenance" / "scans").string() + ": ", 0), 0u) << message;
}

// Links planted in the archive folder: the copy never writes through one, and the copy done
// again removes one standing in its way without following it.
TEST_F(ProvenanceFolder, NeverCopiesThroughALinkPlantedInTheArchive) {
    writeFile(folder() / "scans" / "b.pdf", "receipt");
    const fs::path target = archive() / "provenance" / "scans" / "b.pdf";
    struct Case {
        const char* name;
        const char* link;  // planted to the outside folder
        void (*run)(const fs::path& archive, const fs::path& folder);
        bool refused;
    };
    // The wrappers drop the copy's return value and give both operations one signature, so that
    // they fit the function pointer in Case.
    const auto copy = [](const fs::path& into, const fs::path& from) { copyProvenanceFolder(into, from); };
    const auto redo = [](const fs::path& into, const fs::path& from) { redoProvenanceCopy(into, from); };
    const Case cases[] = {
        {"the folder, copied into", "provenance", copy, true},
        {"a sub-folder, copied into", "provenance/scans", copy, true},
        {"the folder, copied again", "provenance", redo, false},
        {"a sub-folder, copied again", "provenance/scans", redo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The archive is rebuilt for each case, so no link or copied file is left over from the
        // one before. The provenance folder is made first because the sub-folder cases plant their
        // link inside it.
        fs::remove_all(archive());
        fs::create_directories(archive() / "provenance");
        const test::LinksPlantedIn planted(archive());
        planted.toFolder(c.link);
        // The boundary is created once the links are in place and lasts until the end of the pass,
        // so it is in force during the run.
        const platform::FolderBoundary boundary(archive());
        // The refusal is worded for the file about to be written, even though the link is one of
        // the folders above it.
        EXPECT_EQ(test::errorOf([&] { c.run(archive(), folder()); }),
                  c.refused ? test::LinksPlantedIn::refusal(target) : "");
        // This must hold for both outcomes: a refused copy and a completed redo alike leave the
        // folder behind the link as it was.
        EXPECT_TRUE(planted.outsideUntouched());
        if (!c.refused) {
            EXPECT_EQ(readFileText(target), "receipt");
            // The redo has put a real folder where the link was, so the text read above comes from
            // inside the archive.
            EXPECT_FALSE(fs::is_symlink(archive() / c.link));
        }
    }
}

// A resume takes back, as its own, each file of the journal's record that is still the copy the
// stopped run wrote, and nothing else.
TEST_F(ProvenanceFolder, AResumeClaimsOnlyTheCopyTheJournalRecords) {
    writeFile(folder() / "a.jpg", "label photo");
    writeFile(folder() / "scans" / "b.pdf", "receipt");
    const fs::path copy = archive() / "provenance" / "scans" / "b.pdf";
    const fs::path outside = tmp_.path() / "outside.pdf";
    writeFile(outside, "receipt");
    // Tells whether the file now at path is noted as written by this process. lstat looks at a
    // link itself and not at its target, and the device, inode and change time together tie the
    // note to one state of one file. A path that does not exist counts as not claimed.
    const auto claimed = [](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        return core::wasWrittenHere(path, st.st_dev, st.st_ino, {st.st_ctim.tv_sec, st.st_ctim.tv_nsec});
    };
    // The changes fail for different reasons: "RECEIPT" has the same 7 bytes in length, so only
    // its digest differs, while "receipt, paid" has 13 and differs in size. The link leads to
    // identical content, so it must be turned down for being a link.
    const struct {
        const char* what;
        std::function<void()> change;  // what happened to the copy while the capture was stopped
        bool claimed;
    } cases[] = {
        {"left as it was", [] {}, true},
        {"the same size, other bytes", [&] { writeFile(copy, "RECEIPT"); }, false},
        {"grown", [&] { writeFile(copy, "receipt, paid"); }, false},
        {"removed", [&] { fs::remove(copy); }, false},
        {"a link to the same bytes", [&] { fs::remove(copy), fs::create_symlink(outside, copy); }, false},
        {"a pipe", [&] { fs::remove(copy), ::mkfifo(copy.c_str(), 0644); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each case, because copyProvenanceFolder refuses to write over a file left
        // from the one before.
        fs::remove_all(archive() / "provenance");
        const std::vector<CaptureProvenanceFile> copied = copyProvenanceFolder(archive(), folder());
        ASSERT_EQ(copied.size(), 2u);
        // The resume is another process: nothing of the stopped run's is noted there.
        for (const fs::path& file : {archive() / "provenance" / "a.jpg", copy}) core::forgetWrittenFile(file);
        c.change();
        const platform::FolderBoundary boundary(archive());
        // A copy that does not match is no error: the claim passes over it and returns normally.
        // In the pipe case it must also not wait for a writer.
        EXPECT_EQ(test::errorOf([&] { claimCopiedProvenance(archive(), copied); }), "");
        // a.jpg is untouched in each case, so one rejected file must not keep another from being
        // claimed.
        EXPECT_TRUE(claimed(archive() / "provenance" / "a.jpg"));
        EXPECT_EQ(claimed(copy), c.claimed);
    }
    // A folder put at a recorded name, with the recorded size, is not the copy either, and reading
    // it is no error.
    {
        fs::remove_all(archive() / "provenance");
        std::vector<CaptureProvenanceFile> copied = copyProvenanceFolder(archive(), folder());
        fs::remove(copy);
        fs::create_directory(copy);
        struct stat folderStatus {};
        ASSERT_EQ(::stat(copy.c_str(), &folderStatus), 0);
        // The record is given the folder's own st_size, so that a comparison of sizes alone could
        // not turn it down.
        for (CaptureProvenanceFile& record : copied) {
            if (record.path == "scans/b.pdf") record.size = static_cast<std::uint64_t>(folderStatus.st_size);
        }
        const platform::FolderBoundary boundary(archive());
        EXPECT_EQ(test::errorOf([&] { claimCopiedProvenance(archive(), copied); }), "");
        EXPECT_FALSE(claimed(copy));
    }
    // A name the journal cannot hold is copied but not recorded, and so is every file past the
    // record's budget.
    fs::remove_all(archive() / "provenance");
    // The byte 0xff never occurs in valid UTF-8.
    writeFile(folder() / "scans" / "r\xff.pdf", "not UTF-8");
    std::vector<CaptureProvenanceFile> copied = copyProvenanceFolder(archive(), folder());
    // Three files were copied, but only two have a record.
    EXPECT_EQ(copied.size(), 2u);
    EXPECT_EQ(readFileText(archive() / "provenance" / "scans" / "r\xff.pdf"), "not UTF-8");
    fs::remove_all(archive() / "provenance");
    copied = copyProvenanceFolder(archive(), folder(), 200);
    // With a budget of 200 just one record is kept. Which file it names is not checked, only that
    // the files are all copied regardless.
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(readFileText(archive() / "provenance" / "a.jpg"), "label photo");
    EXPECT_EQ(readFileText(archive() / "provenance" / "scans" / "b.pdf"), "receipt");
}

TEST_F(ProvenanceFolder, AnArchiveWrittenInsideTheFolderIsNotCopiedIntoItself) {
    writeFile(folder() / "a.jpg", "photo");
    const fs::path inner = folder() / "archive-1";
    writeFile(inner / "archive.log", "log");
    // The target lies inside the folder being copied, so a walk that did not leave it out would
    // meet archive.log and the copies it had just written. The a.jpg beside it must still arrive.
    copyProvenanceFolder(inner, folder());
    EXPECT_EQ(readFileText(inner / "provenance" / "a.jpg"), "photo");
    EXPECT_FALSE(fs::exists(inner / "provenance" / "archive-1"));
}

}  // namespace
}  // namespace ovl::capture
