/*
 * Exercises how a resumed capture settles which source it may go on reading, and which refusals
 * and warnings it gives on the way. The drive cases run chooseResumeDrive against an in-memory
 * list, with one callback that lists drives and one that measures a drive's samples; both are
 * recorded, so a case can also prove that a refusal came before a drive was listed or opened. The
 * image cases run selectResumeSource on a real temporary file whose journal was taken before the
 * file is altered. Both kinds rest on the field-by-field comparison and the text normalisation
 * checked first. Tables of small edits to a fresh fixture drive most tests, and messages are
 * compared as exact text.
 */
#include "capture/resume_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "base/tool_error.h"
#include "capture/journal/capture_journal_start.h"
#include "capture/resume_archive.h"
#include "core/digest.h"
#include "sources/capture_source.h"
#include "test_support/error_text.h"
#include "test_support/journal_fixture.h"
#include "test_support/memory_block_source.h"
#include "test_support/temp_dir.h"

namespace ovl::capture {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

// The refusal's message, or "accepted" when the call goes through.
std::string refusal(const std::function<void()>& call) {
    // The call counts as accepted when errorOf hands back no text, which lets one string stand for
    // both outcomes in the tables.
    const std::string message = test::errorOf(call);
    return message.empty() ? "accepted" : message;
}

TEST(ResumeSourceMatching, ComparesIdentityFieldByFieldAndNamesTheFirstDifference) {
    // The baseline that both sides of a case start from. With equal copies, a reported difference
    // can come only from the case's own edit.
    CaptureSourceIdentity recorded;
    recorded.device_path = "/dev/sdc";
    recorded.drive_number = 2;
    recorded.model = "WDC WD10EZEX";
    recorded.serial = "WD-ABC123";
    recorded.bus_type = "usb";
    recorded.size_bytes = 3 * MiB;
    recorded.sector_size = 512;
    recorded.first_sample_sha256 = test::hexDigest('1');
    recorded.last_sample_sha256 = test::hexDigest('2');

    struct Case {
        const char* name;
        // Both identities are passed because some rules depend on what the journal holds, others
        // on what is seen now. The lambdas capture nothing, as they must to convert to this plain
        // function pointer.
        void (*change)(CaptureSourceIdentity& recorded, CaptureSourceIdentity& now);
        const char* reason;  // empty: a match
    };
    const Case cases[] = {
        {"the same source under another number and path",
         [](CaptureSourceIdentity&, CaptureSourceIdentity& n) {
             // Number and path go from 2 and /dev/sdc to 5 and /dev/sdf and still match: the
             // system may hand them out anew when a disk is plugged in again, so they say nothing
             // about identity.
             n.drive_number = 5;
             n.device_path = "/dev/sdf";
         },
         ""},
        {"serial differing only in case and surrounding spaces",
         [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.serial = "  wd-abc123\t"; }, ""},
        {"a field the journal left empty matches anything",
         [](CaptureSourceIdentity& r, CaptureSourceIdentity& n) {
             // An empty journal field makes no demand. The rule does not hold the other way round:
             // a serial that was recorded but is blank now is a difference, as the last case
             // shows.
             r.model.clear();
             n.model = "Something Else";
         },
         ""},
        {"size", [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.size_bytes += 512; },
         "source size differs from the journal"},
        {"sector size before any text field",
         [](CaptureSourceIdentity&, CaptureSourceIdentity& n) {
             // Two fields differ here, so the reason shows the order of the checks: the sector
             // size is reported and the serial is never named.
             n.sector_size = 4096;
             n.serial = "other";
         },
         "source logical sector size differs from the journal"},
        {"serial", [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.serial = "WD-ABC124"; },
         "source serial number differs from the journal"},
        {"model", [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.model = "WDC WD20EZEX"; },
         "source model differs from the journal"},
        {"bus", [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.bus_type = "sata"; },
         "source bus type differs from the journal"},
        {"first sample unreadable now",
         [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.first_sample_sha256.clear(); },
         "source first-sample fingerprint was recorded but is unavailable on the current disk"},
        {"last sample changed",
         [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.last_sample_sha256 = test::hexDigest('3'); },
         "source last-sample fingerprint differs from the journal"},
        {"serial missing now", [](CaptureSourceIdentity&, CaptureSourceIdentity& n) { n.serial = "   "; },
         "source serial number differs from the journal"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CaptureSourceIdentity journal = recorded;
        CaptureSourceIdentity now = recorded;
        k.change(journal, now);
        // Filled beforehand so that a match has to clear it; a function that wrote the reason only
        // on failure would leave this text behind and fail the next check but one.
        std::string reason = "left over";
        EXPECT_EQ(checkJournalSource(journal, now, &reason), std::string(k.reason).empty());
        EXPECT_EQ(reason, k.reason);
        // The reason pointer is optional, and leaving it out must not change the verdict.
        EXPECT_EQ(checkJournalSource(journal, now, nullptr), std::string(k.reason).empty());
    }
}

TEST(ResumeSourceMatching, NormalisesOnlySurroundingSpaceAndAsciiCapitals) {
    // Tab, carriage return and newline are stripped at the ends along with spaces, while the
    // spaces between the words stay.
    EXPECT_EQ(normalizeIdentityText(" \t Samsung SSD 870\r\n"), "samsung ssd 870");
    // Only B and C change. The Ä keeps its capital form because bytes outside ASCII are passed
    // through, which keeps the result independent of locale and encoding.
    EXPECT_EQ(normalizeIdentityText("ÄB-C d"), "Äb-c d");
    EXPECT_EQ(normalizeIdentityText("   "), "");
}

// The fingerprint of a blank (all-zero) identity sample of the fixture journal's drive.
std::string blankSampleDigest() {
    // The digest depends on the length as well as the content, so 65536 zero bytes must be exactly
    // one sample; another length would no longer be recognised as blank.
    const std::string zeros(64 * 1024, '\0');
    return core::sha256Hex(zeros.data(), zeros.size());
}

// The drives a resume can choose from. The journal knows its source by serial, model, bus, size
// and the fingerprints of its first and last samples; measuring a drive's samples stands for
// opening it, and is recorded.
struct DriveChoice {
    CaptureJournal journal = test::sampleDriveJournal();
    ResumeRequest request;
    std::vector<sources::DriveInfo> drives;
    // The sample fingerprints each drive's content gives, by drive number.
    std::map<std::int32_t, std::pair<std::string, std::string>> content;
    int listings = 0;
    std::vector<std::int32_t> opened;

    DriveChoice() {
        // Nothing is read from this folder here; it shows up again in the refusal that quotes
        // /archive/capture-state.toml.
        request.archiveDir = "/archive";
        // The order matters to the cases: the source sits at index 1, which some of them erase or
        // edit, and drives are expected to be measured in list order.
        drives.push_back(drive(0, "SYSTEM-1"));
        drives.push_back(drive(7, "WD-123"));  // the source, back under another number
        drives.push_back(drive(3, "OTHER-9"));
        // Each drive first gets the same pair of digests; the next line then gives drive 7 the
        // journal's own pair, which makes it the one whose content matches.
        for (const sources::DriveInfo& d : drives) content[d.number] = {test::hexDigest('c'), test::hexDigest('d')};
        content[7] = {journal.source.first_sample_sha256, journal.source.last_sample_sha256};
    }

    static sources::DriveInfo drive(std::int32_t number, const std::string& serial) {
        sources::DriveInfo d;
        d.number = number;
        // A made-up path, so the tests lean on the measuring callback and not on a device of the
        // machine they run on.
        d.devicePath = "/dev/nonexistent-ovl-" + std::to_string(number);
        d.model = "WDC WD10EZEX";
        d.serial = serial;
        d.bus = "usb";
        d.size = 3 * MiB;
        d.sectorSize = 512;
        return d;
    }

    // A drive just like the source, under another number.
    void addTwin(std::int32_t number) {
        // Capitals and outer spaces differ from WD-123 on purpose: the twin has to match through
        // normalisation. Its content is a copy of drive 7's at this moment, so a later edit of
        // content[7] does not reach it.
        drives.push_back(drive(number, " wd-123 "));
        content[number] = content[7];
    }

    void withoutFingerprints() {
        // Clears the journal's side alone. Drive 7 still yields its digests when measured, but
        // there is nothing recorded to hold them against.
        journal.source.first_sample_sha256.clear();
        journal.source.last_sample_sha256.clear();
    }

    sources::DriveInfo choose() {
        // The options are worked out from the journal and the request together, as a resume does,
        // so a case can set a value on either side and see which one counts.
        return chooseResumeDrive(
            journal, request, resumeOptions(journal, request),
            [this] {
                // Counted because some refusals depend on the journal and request alone and must
                // come before any drive is listed; those cases expect 0.
                ++listings;
                return drives;
            },
            [this](const sources::DriveInfo& d) {
                // Noted before measuring, so the list holds each drive that would have been
                // opened, in order, whether or not it then matched.
                opened.push_back(d.number);
                CaptureSourceIdentity measured = identityFromDrive(d);
                // The listing supplies serial, model, bus and sizes; only the two digests need the
                // content. An empty digest stands for a sample that could not be read.
                std::tie(measured.first_sample_sha256, measured.last_sample_sha256) = content[d.number];
                return measured;
            });
    }
};

struct DriveChoiceCase {
    const char* name;
    void (*setup)(DriveChoice&);
    std::int32_t chosen;  // -1: refused
    const char* message;
    int listings;
    // Compared with its order. An empty list means that the decision fell without reading from a
    // drive.
    std::vector<std::int32_t> opened;
};

void checkDriveChoice(const DriveChoiceCase& k) {
    SCOPED_TRACE(k.name);
    // A new fixture for each case, so edits to the drives, journal or request cannot leak into the
    // next one.
    DriveChoice c;
    k.setup(c);
    testing::internal::CaptureStderr();
    sources::DriveInfo chosen;
    // The assignment happens only if choose() returns, so after a refusal chosen keeps its default
    // and is not looked at.
    const std::string message = refusal([&] { chosen = c.choose(); });
    const std::string log = testing::internal::GetCapturedStderr();
    if (k.chosen < 0) {
        EXPECT_EQ(message, k.message);
    } else {
        EXPECT_EQ(message, "accepted");
        EXPECT_EQ(chosen.number, k.chosen);
    }
    EXPECT_EQ(c.listings, k.listings);
    EXPECT_EQ(c.opened, k.opened);
    // The warning must appear exactly when the override led to a drive. An override that is
    // refused for lack of a number, for instance, must leave the log without it.
    EXPECT_EQ(log.find("source identity mismatch override is active") != std::string::npos,
              c.request.allowSourceMismatch && k.chosen >= 0)
        << log;
}

void named(DriveChoice& c, std::int32_t number) { c.request.driveNumber = number; }

TEST(ResumeSourceMatching, ChoosesAPhysicalDriveByIdentityOrByNumber) {
    // A search measures only drives whose listed fields already agree: 0 and 3 have other serials,
    // so finding the source opens 7 alone. A named drive goes through the same comparison, and
    // drive 3 is turned down on its serial before it is opened.
    const DriveChoiceCase cases[] = {
        {"found by its fingerprints under a new number", [](DriveChoice&) {}, 7, "", 1, {7}},
        {"named and matching", [](DriveChoice& c) { named(c, 7); }, 7, "", 1, {7}},
        {"named but a different disk",
         [](DriveChoice& c) { named(c, 3); },
         -1,
         "refusing to resume from a different source: source serial number differs from the journal",
         1,
         {}},
        {"named and absent", [](DriveChoice& c) { named(c, 9); }, -1, "physical drive 9 not found", 1, {}},
        {"override without a number",
         [](DriveChoice& c) { c.request.allowSourceMismatch = true; },
         -1,
         "--allow-source-mismatch requires an explicit --drive",
         0,
         {}},
        {"override takes the named drive unchecked",
         [](DriveChoice& c) {
             // Drive 3 has another serial and other content, yet it is taken. The empty opened
             // list shows that the override skips the measuring altogether instead of ignoring its
             // result.
             named(c, 3);
             c.request.allowSourceMismatch = true;
         },
         3,
         "",
         1,
         {}},
        {"no drive matches",
         [](DriveChoice& c) { c.drives.erase(c.drives.begin() + 1); },
         -1,
         "no connected physical drive matches the capture journal source identity",
         1,
         {}},
        {"the same serial over other content",
         [](DriveChoice& c) { c.content[7].second = test::hexDigest('e'); },
         -1,
         "no connected physical drive matches the capture journal source identity",
         1,
         {7}},
        {"an unresponsive twin is not considered",
         [](DriveChoice& c) {
             // The twin would match in every field and in content, which would make the choice
             // ambiguous. Marked unresponsive, it must drop out before measuring, leaving 7 as the
             // single match.
             c.addTwin(4);
             c.drives.back().unresponsive = true;
         },
         7,
         "",
         1,
         {7}},
        {"two identical drives",
         [](DriveChoice& c) { c.addTwin(4); },
         -1,
         "multiple drives match the capture journal; pass --drive N to select one",
         1,
         {7, 4}},
        {"a journal without serial or samples refuses the search",
         [](DriveChoice& c) {
             // With both samples and the serial gone, what remains is model, bus and sizes, which
             // many disks share. The search is refused before listing, hence 0 listings.
             c.withoutFingerprints();
             c.journal.source.serial.clear();
         },
         -1,
         "capture journal has no strong source identifier (serial number or readable source fingerprint); use "
         "--drive N --allow-source-mismatch to choose the source explicitly",
         0,
         {}},
        {"... and a named drive without the override",
         [](DriveChoice& c) {
             // Naming the drive is not enough here: even drive 7 is refused, again without a
             // listing, because no strong field is left to confirm it.
             c.withoutFingerprints();
             c.journal.source.serial.clear();
             named(c, 7);
         },
         -1,
         "capture journal has no strong source identifier (serial number or readable source fingerprint); use "
         "--drive N --allow-source-mismatch to choose the source explicitly",
         0,
         {}},
        {"... but takes a named drive with the override",
         [](DriveChoice& c) {
             // Number and override together are what the refusal above asks for. Drive 3 is then
             // taken as named, although its serial is not the source's.
             c.withoutFingerprints();
             c.journal.source.serial.clear();
             named(c, 3);
             c.request.allowSourceMismatch = true;
         },
         3,
         "",
         1,
         {}},
        {"a recorded sample that cannot be read now",
         [](DriveChoice& c) {
             // The listed fields of drive 7 all agree, so it has to be opened to learn that its
             // first sample is unreadable. A recorded but missing sample counts as a difference,
             // not as an unknown.
             c.content[7].first.clear();
             named(c, 7);
         },
         -1,
         "refusing to resume from a different source: source first-sample fingerprint was recorded but is "
         "unavailable on the current disk",
         1,
         {7}},
    };
    for (const DriveChoiceCase& k : cases) checkDriveChoice(k);
}

// Whoever may write in the archive folder may write its journal: serial, model and bus are shown
// to anyone who lists the drives, and the journal's own allow_system_drive is no more than a
// claim. Nothing of it alone leads root to read a drive, and a drive refused is never opened.
TEST(ResumeSourceMatching, TakesNothingFromTheJournalAsLeaveToReadADrive) {
    // Kept in a named string, like the next one, because the table stores the bare pointer from
    // c_str(); a temporary would be gone before the cases run.
    const std::string forged =
        "the capture journal /archive/capture-state.toml records no fingerprint of its drive's content (or only of "
        "blank, all-zero samples), and the serial number, model and bus it names can be read by anyone who lists "
        "the drives; pass --drive N to name the drive to resume from (list-drives shows the numbers)";
    const std::string systemDrive =
        "refusing to archive the system drive (PhysicalDrive7 at /dev/nonexistent-ovl-7). Pass --allow-system-drive "
        "to override.";
    // The forged journal of the report: the system drive by serial, model and bus, no
    // fingerprints, its own leave to read the system drive and live reading.
    static const auto forge = [](DriveChoice& c) {
        // forge is static so that the lambdas below can call it without capturing it; a capturing
        // lambda would not convert to the setup pointer.
        c.withoutFingerprints();
        c.drives[1].isSystem = true;
        // The journal grants itself the permission, and the live mode below avoids the rule
        // against locking a system drive. The missing permission in the request is thus the one
        // thing left to refuse on.
        c.journal.options.allow_system_drive = true;
        c.journal.options.consistency_mode = "live";
    };
    const DriveChoiceCase cases[] = {
        {"no fingerprints, searched", [](DriveChoice& c) { c.withoutFingerprints(); }, -1, forged.c_str(), 0, {}},
        {"only blank samples, searched",
         [](DriveChoice& c) {
             // The digests agree on both sides, yet the search is refused as if none were
             // recorded: any blank disk would give the same ones, so they single out no drive.
             c.journal.source.first_sample_sha256 = blankSampleDigest();
             c.journal.source.last_sample_sha256 = blankSampleDigest();
             c.content[7] = {blankSampleDigest(), blankSampleDigest()};
         },
         -1,
         forged.c_str(),
         0,
         {}},
        {"one blank and one telling sample, searched",
         [](DriveChoice& c) {
             // One telling sample is enough for a search. The first is blank on both sides, and
             // the last still ties the journal to drive 7.
             c.journal.source.first_sample_sha256 = blankSampleDigest();
             c.content[7].first = blankSampleDigest();
         },
         7,
         "",
         1,
         {7}},
        {"no fingerprints, named",
         [](DriveChoice& c) {
             // Naming the drive replaces the search, and the serial still confirms it. With no
             // recorded samples to compare, it is accepted without being opened.
             c.withoutFingerprints();
             named(c, 7);
         },
         7,
         "",
         1,
         {}},
        {"no fingerprints, another drive named",
         [](DriveChoice& c) {
             // Lack of fingerprints does not loosen the other fields: drive 3's serial OTHER-9 is
             // still held against the journal's.
             c.withoutFingerprints();
             named(c, 3);
         },
         -1,
         "refusing to resume from a different source: source serial number differs from the journal",
         1,
         {}},
        {"the forged journal, searched", forge, -1, forged.c_str(), 0, {}},
        {"the forged journal with the system drive named",
         [](DriveChoice& c) {
             // Naming the drive gets past the missing fingerprints, so a listing is made, but the
             // system drive rule then stops it unopened.
             forge(c);
             named(c, 7);
         },
         -1,
         systemDrive.c_str(),
         1,
         {}},
        {"... and --allow-system-drive given to the resume",
         [](DriveChoice& c) {
             // Permission now comes from the request, which is the side that counts. The opened
             // list stays empty because the journal has no samples to check.
             forge(c);
             named(c, 7);
             c.request.allowSystemDrive = true;
         },
         7,
         "",
         1,
         {}},
        {"the system drive found by its fingerprints, the journal allowing it",
         [](DriveChoice& c) {
             // The fingerprints are intact here, so the search may begin. It still ends at the
             // system drive without opening it, since only a permission in the journal is present.
             c.drives[1].isSystem = true;
             c.journal.options.allow_system_drive = true;
             c.journal.options.consistency_mode = "live";
         },
         -1,
         systemDrive.c_str(),
         1,
         {}},
        {"... and --allow-system-drive given to the resume",
         [](DriveChoice& c) {
             // The mode may come from the journal, the permission may not. With both in place the
             // drive is opened and confirmed by its samples.
             c.drives[1].isSystem = true;
             c.journal.options.consistency_mode = "live";
             c.request.allowSystemDrive = true;
         },
         7,
         "",
         1,
         {7}},
        {"... but a mode that would lock its volumes",
         [](DriveChoice& c) {
             // The journal keeps the fixture's consistency mode, which is not one allowed for a
             // system drive. The permission alone therefore does not help, and the refusal again
             // comes before opening.
             c.drives[1].isSystem = true;
             c.request.allowSystemDrive = true;
         },
         -1,
         "a system drive cannot be locked and dismounted; use both --allow-system-drive and --consistency snapshot "
         "(Windows) or live",
         1,
         {}},
        {"a system drive like the source stays closed while the source is found",
         [](DriveChoice& c) {
             // Drive 4 would match as well as 7, but without permission it is left out, so there
             // is neither a tie nor a refusal. The system drive refusal above appears when no
             // other drive matches.
             c.addTwin(4);
             c.drives.back().isSystem = true;
         },
         7,
         "",
         1,
         {7}},
    };
    for (const DriveChoiceCase& k : cases) checkDriveChoice(k);
}

// An image file and the journal of its capture, with real sample fingerprints.
struct ImageChoice {
    // Declared before image, whose initialiser uses it: members are built in the order of
    // declaration.
    test::TempDir dir;
    fs::path image = dir.path() / "disk.img";
    ArchiveOptions options;
    CaptureJournal journal;

    ImageChoice() {
        // The file must exist with its final content before the journal is made, because the
        // recorded size and sample digests are those of the file at that time.
        write(test::patternBytes(MiB));
        options.source_image = image;
        options.chunk_size = MiB;
        journal = initializeCaptureJournal(options, sources::selectImageFileSource(image));
    }

    void write(const std::string& bytes) const {
        // Truncating makes the file exactly as long as bytes, and the stream closes on return, so
        // the content is in place before the file is next read.
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    void changeByteAt(std::uint64_t offset) const {
        // Starts from the original pattern again and flips one bit of one byte. The size stays the
        // same, so only a sample digest can give the change away.
        std::string bytes = test::patternBytes(MiB);
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
        write(bytes);
    }
};

TEST(ResumeSourceMatching, AnImageFileMustBeTheSameFileOfTheSameSize) {
    struct Case {
        const char* name;
        void (*change)(ImageChoice&);
        bool allowMismatch;
        const char* message;  // empty: accepted
        const char* warning;  // logged when accepted despite a mismatch
    };
    // Offset 100 lies in the first sample and 1048575, the last byte, in the last one, so each
    // edit trips its own check. The override sets aside the fingerprints but neither the size,
    // where one extra byte gives 1048577 against 1048576, nor a file that is gone.
    const Case cases[] = {
        {"unchanged", [](ImageChoice&) {}, false, "", ""},
        {"another file of the same size", [](ImageChoice& c) { c.changeByteAt(100); }, false,
         "image source identity changed: source first-sample fingerprint differs from the journal; refusing to "
         "combine it with earlier captured bytes",
         ""},
        {"changed near its end", [](ImageChoice& c) { c.changeByteAt(MiB - 1); }, false,
         "image source identity changed: source last-sample fingerprint differs from the journal; refusing to "
         "combine it with earlier captured bytes",
         ""},
        {"changed, with the override", [](ImageChoice& c) { c.changeByteAt(100); }, true, "",
         "Resuming despite changed image source: source first-sample fingerprint differs from the journal"},
        {"one byte longer, even with the override", [](ImageChoice& c) { c.write(test::patternBytes(MiB) + "x"); },
         true,
         "the image file is 1048577 bytes but the capture was of 1048576 bytes; refusing to resume from a "
         "different file",
         ""},
        {"moved away, even with the override", [](ImageChoice& c) { fs::rename(c.image, c.image.string() + ".old"); },
         true, "image file not found: ", ""},
        {"a journal that cannot recognise its file",
         [](ImageChoice& c) {
             // The file itself is unchanged. It is refused because the journal holds nothing that
             // could prove so.
             c.journal.source.first_sample_sha256.clear();
             c.journal.source.last_sample_sha256.clear();
         },
         false,
         "image source identity changed: the capture journal has no serial number or readable source fingerprint; "
         "refusing to combine it with earlier captured bytes",
         ""},
        {"... taken with the override",
         [](ImageChoice& c) {
             c.journal.source.first_sample_sha256.clear();
             c.journal.source.last_sample_sha256.clear();
         },
         true, "",
         "Resuming despite changed image source: the capture journal has no serial number or readable source "
         "fingerprint"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ImageChoice c;
        // Without a recorded digest the changed-byte cases would test the wrong rule, so the case
        // stops here if the fixture failed to take one.
        ASSERT_FALSE(c.journal.source.first_sample_sha256.empty());
        k.change(c);
        ResumeRequest request;
        request.archiveDir = c.dir.path();
        request.allowSourceMismatch = k.allowMismatch;
        request.driveNumber = 4;  // a drive number plays no part for an image
        testing::internal::CaptureStderr();
        sources::DriveInfo chosen;
        const std::string message = refusal([&] { chosen = selectResumeSource(c.journal, request, c.options); });
        const std::string log = testing::internal::GetCapturedStderr();
        if (std::string(k.message).empty()) {
            EXPECT_EQ(message, "accepted");
            EXPECT_EQ(chosen.devicePath, c.image);
            // -1 is the number of a source that is no physical drive; the 4 in the request must
            // not show through.
            EXPECT_EQ(chosen.number, -1);
        } else if (std::string(k.message) == "image file not found: ") {
            // The temporary folder has a new name on each run, so the table holds just the fixed
            // start and the path is added here. After the rename, c.image still holds the old
            // path, the one reported missing.
            EXPECT_EQ(message, k.message + c.image.string());
        } else {
            EXPECT_EQ(message, k.message);
        }
        if (std::string(k.warning).empty()) {
            // Checked for refused cases too: a resume that does not go ahead must not log that it
            // does.
            EXPECT_EQ(log.find("Resuming despite"), std::string::npos) << log;
        } else {
            // The added newline pins the end of the log line, so text after the expected reason
            // would fail the test.
            EXPECT_NE(log.find(std::string(k.warning) + "\n"), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace ovl::capture
