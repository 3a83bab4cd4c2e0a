// Gathers the destination facts and findings for a path and reports them as porcelain events,
// for the end-to-end tests.
// Usage: destination_probe <path> <source device node or "-"> <bytes to capture> <par2 %> <chunk bytes>
#include <iostream>
#include <string>

#include "core/porcelain.h"
#include "sources/destination_checks.h"
#include "sources/drive_enumeration.h"

// The exit code is 0 whatever the findings say, so a test has to read the events to learn the
// outcome; only a wrong argument count returns 1.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: destination_probe <path> <source device|-> <bytes> <par2 percent> <chunk bytes>\n";
        return 1;
    }
    ovl::core::setPorcelainMode();
    // Stays -1 both for "-" and for a node that driveNumberOfDisk does not recognise, so
    // "source_drive" in the event cannot tell the two cases apart.
    std::int32_t drive = -1;
    if (std::string(argv[2]) != "-") {
        // The lookup takes the bare disk name, so /dev/loop3 is passed as "loop3".
        drive = ovl::sources::driveNumberOfDisk(std::filesystem::path(argv[2]).filename().string()).value_or(-1);
    }
    // The two byte counts are parsed as 64-bit values because images and chunks can exceed the
    // range of an int; the percentage fits in one.
    const auto facts = ovl::sources::estimateDestinationSpace(argv[1], drive, std::stoull(argv[3]), std::stoi(argv[4]),
                                                              std::stoull(argv[5]));
    std::string event = ovl::core::beginEvent("facts");
    ovl::core::appendIntField(event, "source_drive", drive);
    std::vector<std::string> disks;
    // The array field takes strings, so disks 0 and 2 are reported as "0" and "2".
    for (const auto n : facts.diskNumbers) disks.push_back(std::to_string(n));
    ovl::core::appendStringArrayField(event, "disk_numbers", disks);
    ovl::core::appendBoolField(event, "disk_known", facts.diskKnown);
    ovl::core::appendBoolField(event, "remote", facts.remote);
    ovl::core::appendBoolField(event, "shares_disk_with_source", facts.sharesDiskWithSource);
    ovl::core::appendBoolField(event, "writable", facts.writable);
    ovl::core::appendStringField(event, "write_error", facts.writeError);
    ovl::core::appendBoolField(event, "free_space_known", facts.freeSpaceKnown);
    ovl::core::appendUnsignedField(event, "free_bytes", facts.freeBytes);
    ovl::core::appendUnsignedField(event, "total_bytes", facts.totalBytes);
    ovl::core::appendStringField(event, "filesystem", facts.filesystem);
    ovl::core::appendUnsignedField(event, "file_size_limit", facts.fileSizeLimit);
    ovl::core::appendBoolField(event, "chunk_too_large", facts.chunkTooLarge);
    ovl::core::appendUnsignedField(event, "estimated_archive_bytes", facts.estimatedArchiveBytes);
    ovl::core::appendBoolField(event, "estimate_known", facts.estimateKnown);
    ovl::core::emitEvent(event);
    // The findings are worked out from the same facts object that was just emitted, so a test can
    // compare each finding with the values behind it. An empty result writes no "finding" event.
    for (const auto& finding : ovl::sources::destinationPreflight(facts)) {
        std::string f = ovl::core::beginEvent("finding");
        ovl::core::appendStringField(f, "code", finding.code);
        ovl::core::appendBoolField(f, "advisory", finding.advisory);
        ovl::core::appendStringField(f, "detail", finding.detail);
        ovl::core::emitEvent(f);
    }
    return 0;
}
