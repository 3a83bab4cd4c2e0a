// Finding the source of an interrupted capture again and proving that it is the same one: the
// bytes committed earlier and the bytes read now end up in one image and one SHA-256, so a
// different disk or file must never be combined with them unnoticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/journal/capture_journal.h"
#include "capture/options/archive_options.h"
#include "capture/resume_request.h"
#include "sources/drive_info.h"

namespace ovl::capture {

// Leading and trailing white space removed, ASCII A-Z lower-cased.
std::string normalizeIdentityText(std::string_view text);

// One text field: an empty journal value matches anything; otherwise the current value must be
// present and equal after normalisation. On a mismatch the reason is set when given.
bool compareIdentityField(std::string_view label, std::string_view journalValue, std::string_view currentValue,
                          std::string* reason);

// Size, sector size, serial, model, bus and both fingerprints, first failure wins. Clears the
// reason on a match. The device path and drive number are never compared.
bool checkJournalSource(const CaptureSourceIdentity& journal, const CaptureSourceIdentity& current,
                        std::string* reason);

// The same comparison without reading the drive: fingerprints play no part.
bool checkJournalSourceDrive(const CaptureSourceIdentity& journal, const sources::DriveInfo& drive,
                             std::string* reason);

// The identity of a drive measured now, with its sample fingerprints (captureSourceIdentity):
// the one step of the matching that opens and reads the drive.
using IdentityMeasure = std::function<CaptureSourceIdentity(const sources::DriveInfo&)>;

// True when the drive is the journal's source; reads the drive's identity samples (through
// `measure`) only when the journal recorded a fingerprint and the quick check passed.
bool matchDriveToJournal(const CaptureSourceIdentity& journal, const sources::DriveInfo& drive, std::string* reason,
                         const IdentityMeasure& measure = captureSourceIdentity);

using DriveLister = std::function<std::vector<sources::DriveInfo>()>;

// The drive of a physical-drive journal: the request's checks first, then the listed drives
// (the system's enumeration) are searched or the named one is checked. The journal is written
// by whoever may write in the archive folder, so nothing in it alone names a drive to read:
// the search goes by the content fingerprints the capture recorded, a journal without them
// needs the drive named by --drive, and a drive the preflight refuses (the system drive
// without --allow-system-drive on the command line) is never opened.
sources::DriveInfo chooseResumeDrive(const CaptureJournal& journal, const ResumeRequest& request,
                                     const ArchiveOptions& options, const DriveLister& listDrives,
                                     const IdentityMeasure& measure = captureSourceIdentity);

// The source to continue reading from, preflighted; throws ToolError when none is acceptable.
// Nothing of the archive is changed here.
sources::DriveInfo selectResumeSource(const CaptureJournal& journal, const ResumeRequest& request,
                                      const ArchiveOptions& options);

}  // namespace ovl::capture
