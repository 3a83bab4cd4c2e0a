/*
 * Captures a small image file for real, breaks the capture off and resumes it, then checks the
 * error message and what is left in the folder. InterruptedCapture makes the starting state on
 * disk in a child process: one part committed at a pause, then a failure in the next. Tests change
 * the journal, the parts, the image or the folder before they call resumeArchive, usually through
 * resumeRefusal, where an empty message means success. The last test needs no capture: it checks
 * that options survive the way into a journal and back.
 */
#include "capture/resume_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_status.h"
#include "archive/file_hash.h"
#include "archive/manifest_reader.h"
#include "archive/signing_certificate.h"
#include "base/tool_error.h"
#include "capture/archive_run.h"
#include "capture/capture_payload.h"
#include "capture/committed_chunk_replay.h"
#include "capture/journal/capture_journal_start.h"
#include "capture/journal/journal_reader.h"
#include "capture/journal/journal_writer.h"
#include "core/control.h"
#include "sources/capture_source.h"
#include "test_support/error_text.h"
#include "test_support/file_contents.h"
#include "test_support/folder_lock_holder.h"
#include "test_support/journal_fixture.h"
#include "test_support/memory_block_source.h"
#include "test_support/planted_links.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file of a folder with its bytes, except the log, which records each attempt.
std::map<std::string, std::string> folderContents(const fs::path& dir) {
    // Keys are paths relative to the folder and values are whole files, so comparing two results
    // with == shows a file added, removed, renamed or altered. Directories get no entry of their
    // own.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename() == "archive.log") continue;
        files[fs::relative(entry.path(), dir).string()] = test::readFileText(entry.path());
    }
    return files;
}

// Runs `body` in a child process whose control folder is `control`, so that the markers it acts
// on reach no other test. True when the child's body returned true.
bool inChildWithControlFolder(const fs::path& control, const std::function<bool()>& body) {
    // The child works on a copy of memory: whatever the body changes in captured variables is
    // lost, and the parent learns of the run through files on disk and the exit status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        core::setControlDirectory(control);
        bool ok = false;
        // An exception must not leave this block, or it would unwind into the child's copy of the
        // test runner, which would then go on running tests.
        try {
            ok = body();
        } catch (...) {
        }
        // _Exit skips exit handlers, static destructors and the flushing of stdio buffers copied
        // from the parent, so buffered test output is not printed twice.
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a child killed by a signal and a nonzero exit all give false. The test for
    // pid > 0 comes first because waitpid with -1 would wait for any child at all.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Pause and resume markers both set: the capture ends the part in flight after its first 16 MiB
// read, as a pause does, and goes on at once.
void pauseOnceAndGoOn(const fs::path& control) {
    // Call this before the capture starts: the markers must already be there at its first read for
    // the part to end at 16 MiB.
    fs::create_directories(control);
    std::ofstream(control / "pause") << "";
    std::ofstream(control / "resume") << "";
}

// A 20 MiB image captured in 1 GiB parts whose file was cut short during the capture, after a
// pause had ended the first part at 16 MiB: one part committed, the journal failed and the status
// interrupted. The file is then whole again.
struct InterruptedCapture {
    // Must stay the first member: image and archive are initialised from it in order of
    // declaration, and it is destroyed after them.
    test::TempDir dir;
    fs::path image = dir.path() / "disk.img";
    fs::path archive = dir.path() / "archive";
    std::string bytes;
    ArchiveOptions options;

    InterruptedCapture() {
        for (unsigned i = 0; i < 20; ++i) bytes += test::patternBytes(MiB, i % 3);
        writeBytes(image, bytes);
        options.source_image = image;
        options.zstd_level = 1;
        options.zstd_threads = 1;
        // Far larger than the image, so no part ends by being full. The boundary at 16 MiB comes
        // from the pause alone and falls after four 4 MiB frame spans.
        options.chunk_size = 1024 * MiB;
        options.frame_span_bytes = 4 * MiB;
        options.skip_par2 = true;
        const sources::DriveInfo drive = sources::selectImageFileSource(image);
        fs::create_directories(archive);
        CaptureJournal journal = initializeCaptureJournal(options, drive);
        saveCaptureJournal(archive, journal);
        // Cut only after the source was selected and the journal saved, so both expect 20 MiB. The
        // pause commits the first 16 MiB; the second part then runs out of data at 18 MiB and
        // stays in flight.
        fs::resize_file(image, 18 * MiB);
        const fs::path control = dir.path() / "control";
        pauseOnceAndGoOn(control);
        // Passes for DeviceDisconnectedError alone: a normal return gives false, and the helper
        // turns other exceptions into false. The journal object here does not see the child's
        // progress, which is why the tests read the journal from the archive folder.
        EXPECT_TRUE(inChildWithControlFolder(control, [&] {
            try {
                runArchive(archive, drive, options, journal, false);
            } catch (const DeviceDisconnectedError&) {
                return true;
            }
            return false;
        }));
        // The same bytes at the same path, so the first sample of the source again matches the
        // fingerprint in the journal.
        writeBytes(image, bytes);
    }

    // As a resume that was itself stopped leaves it: its part in flight is already rolled back.
    void rollBackPartInFlight() const {
        CaptureJournal journal = readCaptureJournal(archive);
        // Clears the record in the journal and touches no part file. Tests that expect an
        // unchanged folder need this first, because a resume that finds an active transaction
        // rolls it back and so changes the journal before it can refuse.
        journal.transaction = {};
        saveCaptureJournal(archive, journal);
    }

    // The parts of the same capture made without interruption, paused at the same place.
    std::map<std::string, std::string> uninterruptedParts() const {
        const fs::path reference = dir.path() / "reference";
        fs::create_directories(reference);
        const fs::path control = dir.path() / "reference-control";
        // The markers are set again because part boundaries decide the names and bytes of the
        // parts: without the pause, all 20 MiB would go into one part.
        pauseOnceAndGoOn(control);
        EXPECT_TRUE(inChildWithControlFolder(control, [&] {
            const sources::DriveInfo drive = sources::selectImageFileSource(image);
            CaptureJournal journal = initializeCaptureJournal(options, drive);
            saveCaptureJournal(reference, journal);
            CaptureRun run(reference, drive, options, journal);
            // Stops at the payload instead of finishing the archive, since the list of parts is
            // read from the journal below and a finished archive no longer has one.
            capturePayload(run);
            return true;
        }));
        std::map<std::string, std::string> parts;
        for (const archive::ChunkRecord& chunk : readCaptureJournal(reference).chunks)
            parts[chunk.filename] = test::readFileText(reference / chunk.filename);
        return parts;
    }
};

std::string resumeRefusal(const ResumeRequest& request) {
    // Stderr is captured around the call and dropped. Google Test allows one capture of stderr at
    // a time, so a caller must not have one open. An empty result means that resumeArchive
    // returned without throwing.
    testing::internal::CaptureStderr();
    std::string message = test::errorOf([&] { resumeArchive(request); });
    testing::internal::GetCapturedStderr();
    return message;
}

TEST(ResumeArchive, FinishesAnInterruptedCaptureAsIfItHadNeverStopped) {
    InterruptedCapture c;
    // The 16 MiB part committed at the pause; without it the test would show a fresh capture and
    // not a resume.
    ASSERT_EQ(readCaptureJournal(c.archive).chunks.size(), 1u);
    ResumeRequest request;
    request.archiveDir = c.archive;
    testing::internal::CaptureStderr();
    const fs::path done = resumeArchive(request);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(done, c.archive);

    const archive::ArchiveManifest manifest = archive::readManifest(c.archive);
    // The hash covers the whole image, so it can match only if the bytes of the first run and
    // those of the resume were both hashed, in order and without a gap or overlap.
    EXPECT_EQ(manifest.integrity.raw_image_sha256, archive::sha256File(c.image));
    EXPECT_EQ(manifest.integrity.raw_image_size, 20 * MiB);
    std::map<std::string, std::string> parts;
    for (const archive::ChunkRecord& chunk : manifest.chunks)
        parts[chunk.filename] = test::readFileText(c.archive / chunk.filename);
    // Compares names and bytes, so the second part must begin at 16 MiB exactly as in the paused
    // run. With EXPECT_EQ a mismatch would print megabytes of binary data; this form prints the
    // note.
    EXPECT_TRUE(parts == c.uninterruptedParts()) << "the parts differ from an uninterrupted capture";
    EXPECT_FALSE(fs::exists(captureJournalPath(c.archive)));
    EXPECT_EQ(archive::readArchiveStatus(c.archive, "state"), "complete");
    EXPECT_NE(log.find("Resuming archive "), std::string::npos) << log;
    // 16 × 1048576 = 16777216 bytes are committed and 20 − 16 = 4 MiB are left. What was read
    // between 16 and 18 MiB does not count, because its part was never committed.
    EXPECT_NE(log.find("INFO  Resume point: 16.00 MiB (16777216 bytes) already committed in 1 part(s); 4.00 MiB of "
                       "20.00 MiB left to read\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Verify OK: "), std::string::npos) << log;
}

TEST(ResumeArchive, AJournalAlreadyMarkedCompleteFinishesTheFinalisation) {
    InterruptedCapture c;
    // The crash came after the journal was marked complete, before the checksum list.
    CaptureJournal journal = readCaptureJournal(c.archive);
    // The part in flight is dropped by hand, as this test calls capturePayload directly and does
    // not go through the resume that would roll it back.
    journal.transaction = {};
    const sources::DriveInfo drive = sources::selectImageFileSource(c.image);
    CaptureRun run(c.archive, drive, c.options, journal);
    // Reads the remaining 4 MiB here, so the resume below finds all image data committed. What is
    // left to it is to carry the raw hash into the manifest, write the checksum list and remove
    // the journal.
    const ImagingOutcome outcome = capturePayload(run);
    journal.state = CaptureState::Complete;
    journal.state_detail = "archive payload and recovery metadata complete";
    saveCaptureJournal(c.archive, journal);

    ResumeRequest request;
    request.archiveDir = c.archive;
    EXPECT_EQ(resumeRefusal(request), "");
    EXPECT_EQ(archive::readManifest(c.archive).integrity.raw_image_sha256, outcome.raw_image_sha256);
    EXPECT_TRUE(fs::exists(c.archive / "MANIFEST.sha256"));
    EXPECT_FALSE(fs::exists(captureJournalPath(c.archive)));
    EXPECT_EQ(archive::readArchiveStatus(c.archive, "state"), "complete");
}

TEST(ResumeArchive, ADamagedCommittedPartStopsTheResumeAndChangesNothing) {
    struct Case {
        const char* name;
        // Runs on a finished InterruptedCapture and may change the journal as well as the part, to
        // choose which check has to catch the damage.
        void (*damage)(const fs::path& archive);
        const char* message;
    };
    const Case cases[] = {
        {"one flipped byte",
         [](const fs::path& archive) {
             std::string part = test::readFileText(archive / "image.img.zst.part0001");
             // Flips one bit and keeps the size, so a comparison of sizes would not notice it; the
             // hash must.
             part[part.size() / 2] = static_cast<char>(part[part.size() / 2] ^ 0x20);
             writeBytes(archive / "image.img.zst.part0001", part);
         },
         "committed chunk SHA-256 mismatch: image.img.zst.part0001"},
        {"the last frame cut short, its size and hash recorded to match",
         [](const fs::path& archive) {
             const fs::path path = archive / "image.img.zst.part0001";
             // Half of the file is gone, but the size and hash in the journal are rewritten to
             // fit. Those checks pass, and the refusal has to come from decoding the zstd frames.
             fs::resize_file(path, fs::file_size(path) / 2);
             CaptureJournal journal = readCaptureJournal(archive);
             journal.chunks[0].compressed_size = fs::file_size(path);
             journal.chunks[0].sha256 = archive::sha256File(path);
             saveCaptureJournal(archive, journal);
         },
         "committed chunk contains an incomplete zstd frame: image.img.zst.part0001"},
        {"a part that is gone", [](const fs::path& archive) { fs::remove(archive / "image.img.zst.part0001"); },
         "committed capture chunk is missing: image.img.zst.part0001"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new capture for each case, since the damage is permanent.
        InterruptedCapture c;
        c.rollBackPartInFlight();
        k.damage(c.archive);
        // Taken after the rollback and the damage, so that any difference later is the work of the
        // refused resume.
        const auto before = folderContents(c.archive);

        ResumeRequest request;
        request.archiveDir = c.archive;
        EXPECT_EQ(resumeRefusal(request), k.message);
        EXPECT_TRUE(folderContents(c.archive) == before) << "the refused resume changed the archive";
    }
}

// Someone able to write in the archive folder planted links while the capture was stopped: the
// resume follows none of them. One standing where it reads or writes a file is refused with the
// path; one standing in place of a folder that the resume replaces whole is removed itself.
TEST(ResumeArchive, NeverFollowsALinkPlantedInTheFolderWhileTheCaptureWasStopped) {
    struct Case {
        const char* name;
        // Plants one link and returns its path, from which the expected refusal and the later
        // checks are built.
        fs::path (*plant)(const test::LinksPlantedIn& planted, const fs::path& archive);
        bool refused;
    };
    const Case cases[] = {
        {"the journal", [](const test::LinksPlantedIn& p, const fs::path&) { return p.toFile("capture-state.toml"); },
         true},
        {"a committed part",
         [](const test::LinksPlantedIn& p, const fs::path&) { return p.toFile("image.img.zst.part0001"); }, true},
        {"the part the resume writes next",
         [](const test::LinksPlantedIn& p, const fs::path&) { return p.toFile("image.img.zst.part0002.partial"); },
         true},
        {"the folder of a provenance copy to do again",
         [](const test::LinksPlantedIn& p, const fs::path& archive) {
             // The material lies beside the archive, not in it. Naming it in the journal as a
             // pending copy makes the resume copy it again into "provenance", the very place where
             // the link then stands.
             const fs::path material = archive.parent_path() / "material";
             fs::create_directories(material);
             std::ofstream(material / "label.jpg") << "label photo";
             CaptureJournal journal = readCaptureJournal(archive);
             journal.options.provenance_copy_pending = material.string();
             saveCaptureJournal(archive, journal);
             return p.toFolder("provenance");
         },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        InterruptedCapture c;
        c.rollBackPartInFlight();
        const test::LinksPlantedIn planted(c.archive);
        const fs::path link = k.plant(planted, c.archive);

        ResumeRequest request;
        request.archiveDir = c.archive;
        EXPECT_EQ(resumeRefusal(request), k.refused ? test::LinksPlantedIn::refusal(link) : "");
        // Checked for both outcomes: a refusal with the right message would still be wrong if
        // something had been written through the link before it.
        EXPECT_TRUE(planted.outsideUntouched());
        if (!k.refused) {
            // The link itself must be gone. Reading label.jpg proves too little alone, as that
            // would also work if the copy had gone through the link into the folder outside.
            EXPECT_FALSE(fs::is_symlink(link));
            EXPECT_EQ(test::readFileText(link / "label.jpg"), "label photo");
        }
    }
}

TEST(ResumeArchive, TheResumedRunIsMarkedInProgressOnlyOnceItsEarlierPartsHaveProvedSound) {
    InterruptedCapture c;
    CaptureJournal journal = readCaptureJournal(c.archive);
    journal.transaction = {};
    const sources::DriveInfo drive = sources::selectImageFileSource(c.image);
    std::vector<std::string> seen;  // the journal's state detail whenever the hook ran
    // Reads the variable journal at the moment of the call, so each entry shows how far the run
    // had changed it by then. For the damaged run, which uses another journal, what matters is
    // whether the hook ran at all.
    const auto hook = [&] { seen.push_back(journal.state_detail); };

    // A copy, so that the good journal is kept for the second run. The part on disk is intact and
    // its recorded hash is wrong, which fails the check of earlier parts just as a damaged file
    // would.
    CaptureJournal damaged = journal;
    damaged.chunks[0].sha256 = test::hexDigest('0');
    CaptureRun damagedRun(c.archive, drive, c.options, damaged);
    EXPECT_THROW(capturePayload(damagedRun, hook), CommittedChunkError);
    EXPECT_TRUE(seen.empty());

    // Copied before the run, which may change the state detail. The expected vector has one
    // element, so the hook must run exactly once and before that change.
    const std::string detail = journal.state_detail;
    CaptureRun run(c.archive, drive, c.options, journal);
    capturePayload(run, hook);
    EXPECT_EQ(seen, std::vector<std::string>{detail});  // before the guard or the sweep changed anything
}

TEST(ResumeArchive, RefusesADirectoryThatAnotherCaptureHolds) {
    InterruptedCapture c;
    ASSERT_TRUE(readCaptureJournal(c.archive).transaction.active);  // what a resume would roll back
    const auto before = folderContents(c.archive);
    // Holds the lock from another process, whose number the message must name, until the end of
    // the test. It comes after the snapshot and is asserted below, because without the lock the
    // resume would go ahead and change the folder.
    const test::FolderLockHolder running(c.archive);
    ASSERT_TRUE(running.held());

    ResumeRequest request;
    request.archiveDir = c.archive;
    EXPECT_EQ(resumeRefusal(request), "another capture is running in " + c.archive.string() + " (process " +
                                          std::to_string(running.pid()) +
                                          "); if it is paused, resume that process instead");
    EXPECT_TRUE(folderContents(c.archive) == before);
}

// The resume reconciles the folder and records a new --signer before it looks for the source: a
// source or a signing certificate refused after that finds the part in flight rolled back, the
// leftovers removed and the signer in the journal, so that the next attempt starts from there.
TEST(ResumeArchive, TheFolderIsReconciledAndTheSignerRecordedBeforeTheSourceIsChosen) {
    struct Case {
        const char* name;
        const char* signer;
        void (*refuse)(const InterruptedCapture& c);
        // Called after refuse and before the resume, so it can ask for the error that the present
        // state gives.
        std::string (*message)(const InterruptedCapture& c);
    };
    // The first case is wrong twice, with its image gone and the same signer that the third case
    // expects the store to lack. Its message names the image, so the source has to be looked for
    // before the certificate.
    const Case cases[] = {
        {"the image is gone", "ab12cd34", [](const InterruptedCapture& c) { fs::remove(c.image); },
         [](const InterruptedCapture& c) { return "image file not found: " + c.image.string(); }},
        {"the image has changed", "",
         [](const InterruptedCapture& c) {
             std::string bytes = c.bytes;
             // Changes one bit near the start of the file and leaves its size alone, so the
             // first-sample fingerprint is what must notice it.
             bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
             writeBytes(c.image, bytes);
         },
         [](const InterruptedCapture&) {
             return std::string(
                 "image source identity changed: source first-sample fingerprint differs from the journal; refusing "
                 "to combine it with earlier captured bytes");
         }},
        {"a new signer that the store does not hold", "ab12cd34", [](const InterruptedCapture&) {},
         [](const InterruptedCapture&) { return test::errorOf([] { archive::findSigningCertificate("ab12cd34"); }); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        InterruptedCapture c;
        CaptureJournal journal = readCaptureJournal(c.archive);
        ASSERT_TRUE(journal.transaction.active);
        // A recognisable old time; any other value found later shows that the journal was updated.
        journal.updated_utc = "2001-02-03T04:05:06Z";
        saveCaptureJournal(c.archive, journal);
        // The journal has part 1 committed and knows no part 7, so the resume must treat this file
        // as a leftover.
        writeBytes(c.archive / "image.img.zst.part0007", "left by an earlier attempt");
        k.refuse(c);
        const std::string expected = k.message(c);
        // If the store did hold the certificate, the expected text would be empty and the third
        // case would be waiting for a success.
        ASSERT_FALSE(expected.empty());

        ResumeRequest request;
        request.archiveDir = c.archive;
        request.signer = k.signer;
        EXPECT_EQ(resumeRefusal(request), expected);
        const CaptureJournal stored = readCaptureJournal(c.archive);
        EXPECT_FALSE(stored.transaction.active) << "the part in flight was not rolled back";
        EXPECT_FALSE(fs::exists(c.archive / "image.img.zst.part0007")) << "the leftover was not removed";
        // Rolling back takes away the part in flight and must leave the committed 16 MiB part
        // recorded as it was.
        EXPECT_EQ(stored.chunks, journal.chunks);
        EXPECT_EQ(stored.options.signer_fingerprint, k.signer);
        // Recording a new signer has to renew the update time as well. Nothing is claimed about
        // the time when no signer was given.
        if (*k.signer != '\0') {
            EXPECT_NE(stored.updated_utc, "2001-02-03T04:05:06Z");
        }
    }
}

// An archive made under umask 077 and resumed under umask 022 gets no file its owner's umask
// would not have given: every file the resume writes (parts, journal, manifest, documents, log)
// takes the journal's owner and mode. (A root resume of a user's drive archive keeping that
// user's owner is shown end to end: root takes no image path from a user's journal.)
TEST(ResumeArchive, WhatTheResumeWritesKeepsTheArchivesOwnerAndMode) {
    InterruptedCapture c;
    // Brings the files to what umask 077 gives: 0666 without 077 is 0600. Under the resume's umask
    // 022 a plain new file would be 0644, so a file that did not take over the journal's mode
    // shows up below.
    for (const auto& entry : fs::recursive_directory_iterator(c.archive)) {
        if (entry.is_regular_file()) {
            ASSERT_EQ(::chmod(entry.path().c_str(), 0600), 0) << entry.path();
        }
    }
    // Read before the resume, because a successful one deletes the journal.
    struct stat journal {};
    ASSERT_EQ(::stat(captureJournalPath(c.archive).c_str(), &journal), 0);

    ResumeRequest request;
    request.archiveDir = c.archive;
    // The umask belongs to the whole process, so it is put back right after the call and before
    // the first assertion that could leave the test. resumeRefusal hands errors back as text, so a
    // refusal does not skip that step.
    const mode_t umask = ::umask(022);
    const std::string message = resumeRefusal(request);
    ::umask(umask);
    ASSERT_EQ(message, "");
    ASSERT_TRUE(fs::exists(c.archive / "manifest.toml"));
    for (const auto& entry : fs::recursive_directory_iterator(c.archive)) {
        struct stat info {};
        // lstat looks at the entry itself and not at what a link points to. Owner and group must
        // match for directories too, while the mode is compared for regular files, since
        // directories need execute bits.
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
        EXPECT_EQ(info.st_uid, journal.st_uid) << entry.path();
        EXPECT_EQ(info.st_gid, journal.st_gid) << entry.path();
        if (S_ISREG(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
        }
    }
}

TEST(ResumeArchive, RefusesAnEmptyDirectoryName) {
    EXPECT_EQ(resumeRefusal(ResumeRequest{}), "resume requires an archive directory");
}

TEST(ResumeArchive, RebuildsTheFirstRunsOptionsFromTheJournal) {
    const CaptureJournal journal = test::sampleDriveJournal();
    const ArchiveOptions o = optionsFromJournal(journal);
    EXPECT_EQ(o.drive_number, 2);
    EXPECT_EQ(o.label, "Old \"Family\" PC");
    EXPECT_EQ(o.notes, "from the attic\nsecond line");
    EXPECT_EQ(o.provenance.owner, "Ann");
    EXPECT_EQ(o.zstd_level, 12);
    EXPECT_EQ(o.zstd_threads, 7);
    EXPECT_EQ(o.zstd_long, LongMatchingMode::On);
    EXPECT_EQ(o.chunk_size, 1u << 20);
    EXPECT_EQ(o.frame_span_bytes, 1u << 18);
    EXPECT_EQ(o.max_consecutive_block_failures, 8);
    EXPECT_EQ(o.rescue_mode, RescueMode::None);
    EXPECT_EQ(o.consistency_mode, sources::ConsistencyMode::Strict);
    // The sample journal describes a drive, so it gives no image path, and the output folder stays
    // empty because a resume is told its archive folder in the request.
    EXPECT_TRUE(o.source_image.empty());
    EXPECT_TRUE(o.out_dir.empty());

    // What a fresh capture records comes back as it was chosen.
    ArchiveOptions chosen;
    chosen.zstd_level = 3;
    chosen.zstd_threads = 2;
    chosen.zstd_long = LongMatchingMode::Off;
    // 2147483648, one more than a signed 32-bit integer can hold, so a narrowing on the way
    // through the journal would show.
    chosen.chunk_size = 2ull << 30;
    chosen.frame_span_bytes = 64 * MiB;
    chosen.par2_redundancy_percent = 7;
    chosen.skip_par2 = true;
    chosen.skip_verify = true;
    chosen.skip_drive_health = true;
    chosen.allow_system_drive = true;
    // Zero has to come back as zero and not be taken for a value that was never set.
    chosen.max_consecutive_block_failures = 0;
    chosen.consistency_mode = sources::ConsistencyMode::Live;
    chosen.rescue_mode = RescueMode::Thorough;
    chosen.signer_fingerprint = "00ff";
    chosen.provenance.why_archived = "estate";
    sources::DriveInfo drive;
    drive.number = 4;
    drive.serial = "S1";
    drive.size = 8 * MiB;
    // Tests both directions at once: a field that either function forgets comes back with some
    // other value. The drive number is taken from drive, as chosen does not set it.
    const ArchiveOptions back = optionsFromJournal(initializeCaptureJournal(chosen, drive));
    EXPECT_EQ(back.drive_number, 4);
    EXPECT_EQ(back.zstd_level, 3);
    EXPECT_EQ(back.zstd_threads, 2);
    EXPECT_EQ(back.zstd_long, LongMatchingMode::Off);
    EXPECT_EQ(back.chunk_size, chosen.chunk_size);
    EXPECT_EQ(back.frame_span_bytes, chosen.frame_span_bytes);
    EXPECT_EQ(back.par2_redundancy_percent, 7);
    EXPECT_TRUE(back.skip_par2 && back.skip_verify && back.skip_drive_health && back.allow_system_drive);
    EXPECT_EQ(back.max_consecutive_block_failures, 0);
    EXPECT_EQ(back.consistency_mode, sources::ConsistencyMode::Live);
    EXPECT_EQ(back.rescue_mode, RescueMode::Thorough);
    EXPECT_EQ(back.signer_fingerprint, "00ff");
    EXPECT_EQ(back.provenance.why_archived, "estate");

    struct Case {
        void (*change)(CaptureJournal&);
        const char* message;
    };
    // The journal keeps the modes as text, so a bad spelling is found when the options are
    // rebuilt. Matching is case-sensitive: "Strict" is refused although the mode exists.
    for (const Case& k : {Case{[](CaptureJournal& j) { j.options.rescue_mode = "wild"; },
                               "unknown rescue mode 'wild' (expected none, gentle, or thorough)"},
                          Case{[](CaptureJournal& j) { j.options.consistency_mode = "Strict"; },
                               "unsupported source consistency mode: Strict"}}) {
        CaptureJournal broken = journal;
        k.change(broken);
        // ADD_FAILURE is reached when nothing was thrown; an exception of another type passes this
        // handler and fails the test as well.
        try {
            optionsFromJournal(broken);
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }
}

}  // namespace
}  // namespace ovl::capture
