/*
 * Decides which disk or image file an interrupted capture may go on reading, by holding the
 * identity in the journal against what is attached now. selectResumeSource splits on the recorded
 * bus type: an image is reopened by its recorded path, while a physical drive is taken by number
 * or searched for. Unless the override is used for a named drive, both routes rely on
 * matchDriveToJournal, which compares listed properties first and measures content samples only if
 * those agree. The comparison helpers return false with an optional reason; the selecting
 * functions turn that into a ToolError, a warning or the next candidate.
 */
#include "capture/resume_source.h"

#include <optional>

#include "base/tool_error.h"
#include "capture/source_preflight.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "sources/capture_source.h"
#include "sources/drive_enumeration.h"

namespace ovl::capture {
namespace {

// A null pointer means the caller wants only the verdict, as the drive search does.
void setReason(std::string* reason, std::string text) {
    if (reason != nullptr) *reason = std::move(text);
}

// Works on a copy, so the journal keeps its hashes. An empty journal field matches anything in
// compareIdentityField, so clearing the journal's side alone takes the fingerprints out of the
// comparison.
CaptureSourceIdentity withoutFingerprints(CaptureSourceIdentity identity) {
    identity.first_sample_sha256.clear();
    identity.last_sample_sha256.clear();
    return identity;
}

// The path recorded in the journal picks the file; a drive number in the request plays no part
// here.
sources::DriveInfo selectImageSource(const CaptureJournal& journal, const ResumeRequest& request,
                                     const ArchiveOptions& options) {
    sources::DriveInfo image = sources::selectImageFileSource(core::pathFromUtf8(journal.source.device_path));
    if (image.size != journal.source.size_bytes) {
        // Never excused: the committed bytes would describe a different length of image.
        throw ToolError("the image file is " + std::to_string(image.size) + " bytes but the capture was of " +
                        std::to_string(journal.source.size_bytes) + " bytes; refusing to resume from a different file");
    }
    std::string reason;
    if (!matchDriveToJournal(journal.source, image, &reason)) {
        // The override turns a false verdict into a warning, including the one for a journal
        // without a strong identifier. The size was settled above and stays binding.
        if (!request.allowSourceMismatch) {
            throw ToolError("image source identity changed: " + reason +
                            "; refusing to combine it with earlier captured bytes");
        }
        core::logWarn("Resuming despite changed image source: " + reason);
    }
    // Outside the override: an image accepted despite a mismatch must still fit the options, for
    // instance the chunk size rule.
    preflightSourceDrive(image, options);
    return image;
}

}  // namespace

// " AB12 " and "ab12" compare equal, but inner spaces stay, so "AB 12" and "AB12" differ.
std::string normalizeIdentityText(std::string_view text) { return core::lowerAscii(core::trimWhiteSpace(text)); }

bool compareIdentityField(std::string_view label, std::string_view journalValue, std::string_view currentValue,
                          std::string* reason) {
    // The rule is one-sided: what the journal never recorded cannot disagree, but a recorded value
    // that has since vanished counts as a mismatch. Emptiness is tested before normalisation, so a
    // journal value of spaces alone is still a recorded one.
    if (journalValue.empty()) return true;
    if (currentValue.empty()) {
        setReason(reason, "source " + std::string(label) + " was recorded but is unavailable on the current disk");
        return false;
    }
    if (normalizeIdentityText(journalValue) == normalizeIdentityText(currentValue)) return true;
    setReason(reason, "source " + std::string(label) + " differs from the journal");
    return false;
}

bool checkJournalSource(const CaptureSourceIdentity& journal, const CaptureSourceIdentity& current,
                        std::string* reason) {
    // The two numbers have no "not recorded" value: a zero in the journal is compared like any
    // other size.
    if (journal.size_bytes != current.size_bytes) {
        setReason(reason, "source size differs from the journal");
        return false;
    }
    if (journal.sector_size != current.sector_size) {
        setReason(reason, "source logical sector size differs from the journal");
        return false;
    }
    // The members are references into the two identities, so nothing is copied. The order decides
    // which reason is reported: if serial and model both differ, only the serial is named.
    const struct {
        const char* label;
        const std::string& recorded;
        const std::string& now;
    } fields[] = {{"serial number", journal.serial, current.serial},
                  {"model", journal.model, current.model},
                  {"bus type", journal.bus_type, current.bus_type},
                  {"first-sample fingerprint", journal.first_sample_sha256, current.first_sample_sha256},
                  {"last-sample fingerprint", journal.last_sample_sha256, current.last_sample_sha256}};
    for (const auto& field : fields) {
        if (!compareIdentityField(field.label, field.recorded, field.now, reason)) return false;
    }
    // Wipes what an earlier failed comparison may have left in the same string.
    setReason(reason, "");
    return true;
}

bool checkJournalSourceDrive(const CaptureSourceIdentity& journal, const sources::DriveInfo& drive,
                             std::string* reason) {
    return checkJournalSource(withoutFingerprints(journal), identityFromDrive(drive), reason);
}

bool matchDriveToJournal(const CaptureSourceIdentity& journal, const sources::DriveInfo& drive, std::string* reason,
                         const IdentityMeasure& measure) {
    // Size, model and bus alone would also fit another disk of the same make, so agreement on them
    // is not accepted as proof.
    if (!journal.hasStrongIdentifier()) {
        setReason(reason, "the capture journal has no serial number or readable source fingerprint");
        return false;
    }
    // Listed properties come first, so a drive that already differs is not opened for its samples.
    if (!checkJournalSourceDrive(journal, drive, reason)) return false;
    // With no fingerprint recorded the quick verdict is final. If just one of the two was
    // recorded, the drive is measured and only that one has to agree.
    if (journal.first_sample_sha256.empty() && journal.last_sample_sha256.empty()) return true;
    return checkJournalSource(journal, measure(drive), reason);
}

sources::DriveInfo chooseResumeDrive(const CaptureJournal& journal, const ResumeRequest& request,
                                     const ArchiveOptions& options, const DriveLister& listDrives,
                                     const IdentityMeasure& measure) {
    // With the identity waived, the number is all that is left to pick a drive by; a search would
    // have nothing to go on.
    if (request.allowSourceMismatch && request.driveNumber == -1) {
        throw ToolError("--allow-source-mismatch requires an explicit --drive");
    }
    // Applies with a drive number too: naming the drive does not replace the identity check, only
    // the override does.
    if (!request.allowSourceMismatch && !journal.source.hasStrongIdentifier()) {
        throw ToolError(
            "capture journal has no strong source identifier (serial number or readable source fingerprint); use "
            "--drive N --allow-source-mismatch to choose the source explicitly");
    }
    // Serial, model and bus are shown to anyone who lists the drives: a journal that knows its
    // drive by nothing else could name any of them.
    if (request.driveNumber == -1 && !hasContentFingerprint(journal.source)) {
        throw ToolError("the capture journal " + core::pathToUtf8(captureJournalPath(request.archiveDir)) +
                        " records no fingerprint of its drive's content (or only of blank, all-zero samples), and "
                        "the serial number, model and bus it names can be read by anyone who lists the drives; "
                        "pass --drive N to name the drive to resume from (list-drives shows the numbers)");
    }
    // Listed only after the request itself has been accepted, so a refused request touches no
    // drives.
    const std::vector<sources::DriveInfo> drives = listDrives();
    if (request.driveNumber != -1) {
        for (const sources::DriveInfo& drive : drives) {
            if (drive.number != request.driveNumber) continue;
            // Before the drive is opened for its samples.
            preflightSourceDrive(drive, options);
            // Under the override the drive is not measured here; the preflight above still had to
            // pass.
            if (request.allowSourceMismatch) {
                core::logWarn("source identity mismatch override is active");
            } else {
                std::string reason;
                if (!matchDriveToJournal(journal.source, drive, &reason, measure)) {
                    throw ToolError("refusing to resume from a different source: " + reason);
                }
            }
            return drive;
        }
        throw ToolError("physical drive " + std::to_string(request.driveNumber) + " not found");
    }

    // Only drives that pass the quick check and the preflight are opened for their samples; a
    // refused one is named when no other drive matches.
    const sources::DriveInfo* found = nullptr;
    // Keeps the first refusal only. If a system drive fits the listed properties but is refused
    // and nothing else matches, the user sees that refusal instead of a plain "no connected drive
    // matches".
    std::optional<std::string> refused;
    for (const sources::DriveInfo& drive : drives) {
        // Unresponsive drives drop out here without a message, so the preflight's text about them
        // does not arise in a search.
        if (drive.unresponsive || !checkJournalSourceDrive(journal.source, drive, nullptr)) continue;
        try {
            preflightSourceDrive(drive, options);
        } catch (const ToolError& e) {
            if (!refused) refused = e.what();
            continue;
        }
        // The first step of the search that reads a drive; a candidate whose samples differ is
        // passed over silently.
        if (!matchDriveToJournal(journal.source, drive, nullptr, measure)) continue;
        // The loop runs on after a match to catch a second one. A clone in the same model of disk
        // can carry the same samples, and if the journal has no serial nothing tells the two
        // apart.
        if (found != nullptr) {
            throw ToolError("multiple drives match the capture journal; pass --drive N to select one");
        }
        // Points into the local list, which is not changed afterwards; the return below copies the
        // drive out before the list goes.
        found = &drive;
    }
    // A match outranks a refusal: a refused candidate neither blocks the drive found nor counts
    // towards ambiguity.
    if (found != nullptr) return *found;
    if (refused) throw ToolError(*refused);
    throw ToolError("no connected physical drive matches the capture journal source identity");
}

sources::DriveInfo selectResumeSource(const CaptureJournal& journal, const ResumeRequest& request,
                                      const ArchiveOptions& options) {
    // An exact comparison, case included, unlike the normalised one used when bus types are
    // matched.
    if (journal.source.bus_type == "ImageFile") return selectImageSource(journal, request, options);
    return chooseResumeDrive(journal, request, options, [] { return sources::enumerateDrives(); });
}

}  // namespace ovl::capture
