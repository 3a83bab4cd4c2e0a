/*
 * Builds the sentences that explain how consistent a capture is, from snapshot records and guard
 * reports. The functions keep no state and do no I/O; they only join the fields they are given,
 * leaving out empty ones. Their output is meant for people, apart from the fixed fallback texts
 * that stand in when nothing was recorded.
 */
#include "sources/consistency_descriptions.h"

#include "core/text.h"
#include "sources/consistency_mode.h"

namespace ovl::sources {

std::string describeVolumeConsistency(const SnapshotRecord& record) {
    std::string text = record.mountPaths.empty() ? record.volume : record.mountPaths;
    text += " at offset " + std::to_string(record.offset);
    text += ", " + core::formatByteSize(record.length);
    text += ": ";
    text += record.source == "shadow-copy" ? "shadow copy taken " + record.takenUtc : std::string("read live");
    if (record.bitlocker) text += " (BitLocker)";
    if (!record.detail.empty()) text += " -- " + record.detail;
    return text;
}

std::string snapshotModeCaveat() {
    return "Each volume was read from its own shadow copy, so its files are consistent as of that snapshot; the disk "
           "as a whole is not one instant, and the space outside the volumes was read live.";
}

std::string degradedConsistencyReason(const SourceConsistencyReport& report) {
    std::string reason;
    // Puts "; " before every text but the first, so notes and volumes join without a stray
    // separator.
    const auto add = [&reason](const std::string& text) { reason += (reason.empty() ? "" : "; ") + text; };
    for (const std::string& note : report.notes) add(note);
    // In live mode no volume is meant to be taken out of use.
    if (!isNonLockingConsistencyMode(report.mode)) {
        for (const SourceVolume& volume : report.volumes) {
            if (volume.dismounted) continue;
            std::string text = volume.volume;
            for (std::size_t i = 0; i < volume.mountPaths.size(); ++i) {
                text += (i == 0 ? " (mounted at " : ", ") + volume.mountPaths[i];
            }
            if (!volume.mountPaths.empty()) text += ")";
            text += " stayed in use";
            if (!volume.detail.empty()) text += ": " + volume.detail;
            add(text);
        }
    }
    return reason.empty() ? "no reason was recorded" : reason;
}

std::string bitlockerNote(bool readUnlocked) {
    if (readUnlocked) {
        return "A BitLocker volume was read through its unlocked snapshot, so the archive holds its files in the "
               "clear, not the encrypted bytes the disk holds.";
    }
    return "A BitLocker volume was read raw from the disk, so the archive holds it encrypted, exactly as the disk "
           "does; the recovery key is needed to read its files.";
}

}  // namespace ovl::sources
