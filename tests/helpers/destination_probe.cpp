// Gathers the destination facts and findings for a path and reports them as porcelain events,
// for the end-to-end tests.
// Usage: destination_probe <path> <source device node or "-"> <bytes to capture> <par2 %> <chunk bytes>
#include <iostream>
#include <string>

#include "core/porcelain.h"
#include "sources/destination_checks.h"
#include "sources/drive_enumeration.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: destination_probe <path> <source device|-> <bytes> <par2 percent> <chunk bytes>\n";
        return 1;
    }
    ovl::setPorcelainMode();
    std::int32_t drive = -1;
    if (std::string(argv[2]) != "-") {
        drive = ovl::driveNumberOfDisk(std::filesystem::path(argv[2]).filename().string()).value_or(-1);
    }
    const auto facts = ovl::estimateDestinationSpace(argv[1], drive, std::stoull(argv[3]), std::stoi(argv[4]),
                                                     std::stoull(argv[5]));
    std::string event = ovl::beginEvent("facts");
    ovl::appendIntField(event, "source_drive", drive);
    std::vector<std::string> disks;
    for (const auto n : facts.diskNumbers) disks.push_back(std::to_string(n));
    ovl::appendStringArrayField(event, "disk_numbers", disks);
    ovl::appendBoolField(event, "disk_known", facts.diskKnown);
    ovl::appendBoolField(event, "remote", facts.remote);
    ovl::appendBoolField(event, "shares_disk_with_source", facts.sharesDiskWithSource);
    ovl::appendBoolField(event, "writable", facts.writable);
    ovl::appendStringField(event, "write_error", facts.writeError);
    ovl::appendBoolField(event, "free_space_known", facts.freeSpaceKnown);
    ovl::appendUnsignedField(event, "free_bytes", facts.freeBytes);
    ovl::appendUnsignedField(event, "total_bytes", facts.totalBytes);
    ovl::appendStringField(event, "filesystem", facts.filesystem);
    ovl::appendUnsignedField(event, "file_size_limit", facts.fileSizeLimit);
    ovl::appendBoolField(event, "chunk_too_large", facts.chunkTooLarge);
    ovl::appendUnsignedField(event, "estimated_archive_bytes", facts.estimatedArchiveBytes);
    ovl::appendBoolField(event, "estimate_known", facts.estimateKnown);
    ovl::emitEvent(event);
    for (const auto& finding : ovl::destinationPreflight(facts)) {
        std::string f = ovl::beginEvent("finding");
        ovl::appendStringField(f, "code", finding.code);
        ovl::appendBoolField(f, "advisory", finding.advisory);
        ovl::appendStringField(f, "detail", finding.detail);
        ovl::emitEvent(f);
    }
    return 0;
}
