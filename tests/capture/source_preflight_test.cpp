/*
 * Checks the rules that preflightSourceDrive applies to a drive and the archive options before a
 * capture starts. Each case edits a sound USB disk and default options, runs the check and
 * compares the text of the ToolError, where empty text means accepted. Some cases break two rules
 * at once, which fixes the order in which the rules are applied.
 */
#include "capture/source_preflight.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/tool_error.h"

namespace ovl::capture {
namespace {

// A drive that passes with default options, so a refusal in a case comes from that case's edits.
sources::DriveInfo disk() {
    sources::DriveInfo d;
    d.number = 1;
    d.devicePath = "/dev/sdb";
    d.bus = "usb";
    d.size = 500ull << 30;
    d.sectorSize = 512;
    d.mediaKind = sources::MediaKind::rotational;
    return d;
}

TEST(PreflightSourceDrive, RulesInOrder) {
    // The messages are compared word for word, and several cases share one, so they are kept here
    // once.
    const std::string systemRefused =
        "refusing to archive the system drive (PhysicalDrive1 at /dev/sdb). Pass --allow-system-drive to override.";
    const std::string systemLocked =
        "a system drive cannot be locked and dismounted; use both --allow-system-drive and --consistency "
        "snapshot (Windows) or live";
    const std::string snapshotMedia =
        "snapshot capture is unavailable for optical and floppy media; choose strict, best-effort or live";
    const std::string opticalSectors =
        "optical capture requires exposed 2048-byte data sectors; audio and raw track formats need a "
        "specialist disc-imaging tool";
    const std::string geometry = "drive reports invalid geometry; cannot archive";
    // Three cases bear on this rule. A 2048-byte chunk is smaller than a 4096-byte sector; (1 <<
    // 30) + 100 leaves a remainder of 100 with 512-byte sectors; and the default chunk size must
    // also suit 4096-byte sectors.
    const std::string chunk = "chunk size must be a positive multiple of the source logical sector size";
    using DriveEdit = std::function<void(sources::DriveInfo&)>;
    using OptionEdit = std::function<void(ArchiveOptions&)>;
    // Sets the flag alone, so the system drive cases below differ just in their options.
    const DriveEdit system = [](sources::DriveInfo& d) { d.isSystem = true; };
    const struct {
        const char* what;
        DriveEdit drive;
        OptionEdit options;
        std::string message;  // empty: accepted
    } cases[] = {
        {"plain disk", [](auto&) {}, [](auto&) {}, ""},
        {"unresponsive system drive",
         [](auto& d) {
             // Both rules would refuse this drive. The message shows that the unanswered queries
             // come first, before the advice to pass --allow-system-drive.
             d.unresponsive = true;
             d.isSystem = true;
         },
         [](auto&) {}, "PhysicalDrive1 at /dev/sdb is not answering device queries; reconnect it and try again"},
        {"system drive", system, [](auto&) {}, systemRefused},
        {"system drive, strict", system, [](auto& o) { o.allow_system_drive = true; }, systemLocked},
        {"system drive, best-effort", system,
         [](auto& o) {
             // Permission is not enough by itself: best-effort is turned down just like the
             // default mode, since both would try to lock the volumes. Snapshot and live are the
             // modes that pass.
             o.allow_system_drive = true;
             o.consistency_mode = sources::ConsistencyMode::BestEffort;
         },
         systemLocked},
        {"system drive, live", system,
         [](auto& o) {
             o.allow_system_drive = true;
             o.consistency_mode = sources::ConsistencyMode::Live;
         },
         ""},
        {"system drive, snapshot", system,
         [](auto& o) {
             o.allow_system_drive = true;
             o.consistency_mode = sources::ConsistencyMode::Snapshot;
         },
         ""},
        {"optical snapshot",
         [](auto& d) {
             // With 2048-byte sectors the optical sector rule is met, so the snapshot mode is the
             // one thing left to refuse. The same disc passes further down with default options.
             d.mediaKind = sources::MediaKind::optical;
             d.sectorSize = 2048;
         },
         [](auto& o) { o.consistency_mode = sources::ConsistencyMode::Snapshot; }, snapshotMedia},
        {"floppy snapshot", [](auto& d) { d.mediaKind = sources::MediaKind::floppy; },
         [](auto& o) { o.consistency_mode = sources::ConsistencyMode::Snapshot; }, snapshotMedia},
        // Refused before the archive folder exists, not once the capture runs in it.
        {"image file snapshot", [](auto& d) { d.bus = "ImageFile"; },
         [](auto& o) { o.consistency_mode = sources::ConsistencyMode::Snapshot; },
         "snapshot consistency does not apply to an image file"},
        {"image file live", [](auto& d) { d.bus = "ImageFile"; },
         [](auto& o) { o.consistency_mode = sources::ConsistencyMode::Live; }, ""},
        {"optical 512", [](auto& d) { d.mediaKind = sources::MediaKind::optical; }, [](auto&) {}, opticalSectors},
        {"optical 2048",
         [](auto& d) {
             d.mediaKind = sources::MediaKind::optical;
             d.sectorSize = 2048;
         },
         [](auto&) {}, ""},
        {"size 0", [](auto& d) { d.size = 0; }, [](auto&) {}, geometry},
        {"sector 0", [](auto& d) { d.sectorSize = 0; }, [](auto&) {}, geometry},
        {"4096-byte sectors", [](auto& d) { d.sectorSize = 4096; }, [](auto&) {}, ""},
        {"chunk below a sector", [](auto& d) { d.sectorSize = 4096; }, [](auto& o) { o.chunk_size = 2048; }, chunk},
        {"chunk not a multiple", [](auto&) {}, [](auto& o) { o.chunk_size = (1ull << 30) + 100; }, chunk},
    };
    // Drive and options are built anew for each case, so no edit carries over to the next.
    for (const auto& c : cases) {
        sources::DriveInfo d = disk();
        c.drive(d);
        ArchiveOptions o;
        c.options(o);
        std::string message;
        try {
            preflightSourceDrive(d, o);
        } catch (const ToolError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.what;
    }
}

}  // namespace
}  // namespace ovl::capture
