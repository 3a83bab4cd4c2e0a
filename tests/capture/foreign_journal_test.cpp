/*
 * Checks which outside paths a capture journal asks a resume to read, and when a resume running as
 * root must refuse to act on the journal's word. The first test compares the whole list from
 * journalOutsidePaths, so its order counts as well as its content. The second is a table: each row
 * builds a real archive folder with a journal in it, gives both the row's owner and mode, and
 * compares the error text of refuseLeaveFromAForeignJournal with the text the row expects.
 */
#include "capture/foreign_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "capture/journal/journal_writer.h"
#include "platform/folder_boundary.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

TEST(ForeignJournal, NamesTheImageItsMapAndAnUnfinishedProvenanceCopyOnce) {
    CaptureJournal image = test::sampleImageJournal();
    // The map is given both as a bare name and as a full path; the expected list holds the full
    // path alone, so it must not appear twice.
    image.options.source_map = "disk.map";
    image.options.source_map_path = "/maps/disk.map";
    image.options.provenance_copy_pending = "/home/ann/label photos";
    EXPECT_EQ(journalOutsidePaths(image),
              (std::vector<std::string>{"/images/disk.vhd", "/maps/disk.map", "/home/ann/label photos"}));

    CaptureJournal drive = test::sampleDriveJournal();
    EXPECT_TRUE(journalOutsidePaths(drive).empty());  // the drive is found by enumeration, never by its path
    drive.options.provenance_copy_pending = "/home/ann/receipts";
    EXPECT_EQ(journalOutsidePaths(drive), std::vector<std::string>{"/home/ann/receipts"});
}

// Root reads a path that a journal names, searches for the drive it describes, or signs with the
// certificate it names, only when no one but root could have written the journal (or the resume's
// own command line names the drive or the signer); anyone else reads and signs with their own
// rights anyway.
TEST(ForeignJournal, RootTakesLeaveOnlyFromAJournalThatOnlyRootCouldWrite) {
    // Rows about an ordinary user still run in a root process: the function takes elevated as an
    // argument, so the row decides it and not the process.
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: giving the folder and journal to other users needs root";
    constexpr uid_t kUser = 65534;
    const std::string signer(40, 'c');
    // The journal's path differs in each row, because each gets its own temporary folder, so the
    // text holds a marker that the loop replaces before comparing.
    const std::string onTheWordOf =
        " as root on the word of the capture journal {journal}, which a user other than root can write (the "
        "archive folder or the journal is not root's alone); ";
    const std::string readRefusal =
        "resume this archive as its owner, or give the folder and its journal to root, "
        "writable by root alone, if you trust what the journal names";
    const std::string signRefusal = "pass --signer " + signer +
                                    " to sign with it, or give the folder and its journal to root, writable by root "
                                    "alone, if you trust what the journal names";
    // Rows fill these fields by position. The two with defaults come last so that most rows can
    // stop at refusal; a row that sets driveNamed must therefore spell out journalMode too, even
    // when it is the usual 0644.
    struct Case {
        const char* name;
        uid_t folderOwner;
        mode_t folderMode;
        uid_t journalOwner;
        bool image;  // else a drive journal
        const char* provenancePending;
        bool journalSigner;
        bool commandLineSigner;
        bool elevated;
        std::string refusal;  // empty: accepted
        mode_t journalMode = 0644;
        bool driveNamed = false;  // --drive N given
    };
    const std::string readImage = "refusing to read /images/disk.vhd" + onTheWordOf + readRefusal;
    const std::string sign = "refusing to sign with the certificate " + signer + onTheWordOf + signRefusal;
    const std::string search = "refusing to choose the drive to read" + onTheWordOf +
                               "pass --drive N to name the drive to resume from (list-drives shows the numbers)";
    // One weak spot is enough for a refusal: the folder's owner, the journal's owner, or a write
    // bit for group or others on either. With mode 0646, for example, folder and owners are root's
    // and only the last digit lets others write. The folder counts because whoever can write it
    // can replace the journal inside. Order matters as well: the row with a folder to copy names
    // no drive either, yet expects the read refusal, so outside paths are judged before the drive
    // search.
    const Case cases[] = {
        {"root's own archive", 0, 0755, 0, true, "", true, false, true, ""},
        {"a user's folder", kUser, 0755, 0, true, "", false, false, true, readImage},
        {"root's folder that its group can write", 0, 0775, 0, true, "", false, false, true, readImage},
        {"root's folder that anyone can write", 0, 0757, 0, true, "", false, false, true, readImage},
        {"a journal its user owns", 0, 0755, kUser, true, "", false, false, true, readImage},
        {"root's journal that its group can write", 0, 0755, 0, true, "", false, false, true, readImage, 0664},
        {"root's journal that anyone can write", 0, 0755, 0, true, "", false, false, true, readImage, 0646},
        {"a user's archive resumed by a user", kUser, 0755, kUser, true, "", true, false, false, ""},
        {"a user's drive archive", kUser, 0755, kUser, false, "", false, false, true, search},
        {"a user's drive archive resumed from --drive", kUser, 0755, kUser, false, "", false, false, true, "", 0644,
         true},
        {"root's drive archive in a folder anyone can write", 0, 0757, 0, false, "", false, false, true, search},
        {"root's drive journal that its group can write", 0, 0755, 0, false, "", false, false, true, search, 0664},
        {"root's drive archive", 0, 0755, 0, false, "", false, false, true, ""},
        {"a user's drive archive resumed by a user", kUser, 0755, kUser, false, "", false, false, false, ""},
        {"a user's drive archive naming a folder to copy", kUser, 0755, kUser, false, "/root/.ssh", false, false, true,
         "refusing to read /root/.ssh" + onTheWordOf + readRefusal},
        {"a user's drive archive naming a signer", kUser, 0755, kUser, false, "", true, false, true, sign, 0644, true},
        {"a user's drive archive whose signer the command line names", kUser, 0755, kUser, false, "", true, true, true,
         "", 0644, true},
        {"root's drive archive naming a signer", 0, 0755, 0, false, "", true, false, true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::TempDir dir;
        const fs::path archive = dir.path() / "archive";
        fs::create_directories(archive);
        CaptureJournal journal = k.image ? test::sampleImageJournal() : test::sampleDriveJournal();
        journal.transaction = {};
        journal.options.provenance_copy_pending = k.provenancePending;
        journal.options.signer_fingerprint = k.journalSigner ? signer : "";
        saveCaptureJournal(archive, journal);
        // Ownership and modes are set only after the save, which creates the journal as the user
        // running the test. chmod sets the bits outright, so the umask cannot change what a row
        // means.
        ASSERT_EQ(::chown(archive.c_str(), k.folderOwner, k.folderOwner), 0);
        ASSERT_EQ(::chmod(archive.c_str(), k.folderMode), 0);
        ASSERT_EQ(::chown(captureJournalPath(archive).c_str(), k.journalOwner, k.journalOwner), 0);
        ASSERT_EQ(::chmod(captureJournalPath(archive).c_str(), k.journalMode), 0);
        const platform::FolderBoundary boundary(archive);

        ResumeRequest request;
        request.archiveDir = archive;
        request.signer = k.commandLineSigner ? signer : "";
        // -1 means that the command line named no drive; with a drive named, the search refusal no
        // longer applies.
        request.driveNumber = k.driveNamed ? 3 : -1;
        // An accepted request throws nothing and gives an empty message, which matches the empty
        // refusal of its row.
        const std::string message =
            test::errorOf([&] { refuseLeaveFromAForeignJournal(request, journal, k.elevated); });
        std::string expected = k.refusal;
        if (const auto at = expected.find("{journal}"); at != std::string::npos) {
            // 9 is the length of the marker with its braces. Each refusal holds it at most once,
            // so one replacement is enough.
            expected.replace(at, 9, captureJournalPath(archive).string());
        }
        EXPECT_EQ(message, expected);
    }
}

}  // namespace
}  // namespace ovl::capture
