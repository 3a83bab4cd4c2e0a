// The phrases that SUMMARY.txt and the HTML report share for the recurring facts of an archive
// (missing values, the in-use period, PAR2 status, unreadable regions), so that the two
// documents agree word for word where they overlap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_manifest.h"

namespace ovl::archive {

// The value, or "(not recorded)" when it is empty.
std::string valueOrNotRecorded(std::string_view value);

// "from A to B", "from A", "until B" or "" from [provenance] in_use_from and in_use_to.
std::string inUsePeriodText(const ArchiveManifest& manifest);

// What became of the PAR2 recovery data, from [par2] generated and redundancy_percent.
std::string par2StatusText(const ArchiveManifest& manifest);

// "None: every sector of the drive was read." or "N region(s), <size> (T bytes) in all, archived
// as zeros and listed in manifest.toml."
std::string describeUnreadableRegions(const ArchiveManifest& manifest);

// True when the capture used a rescue mode worth a line: [rescue] mode is neither empty, "none"
// nor "off".
bool rescueShown(const ArchiveManifest& manifest);

// True when [source_drive] source_kind is exactly "image-file".
bool madeFromImageFile(const ArchiveManifest& manifest);

// True when any [provenance] value is set.
bool hasProvenance(const ArchiveManifest& manifest);

// The chunk count followed by " piece" or " pieces", as both documents write it.
std::string pieceCountText(std::uint64_t count);

}  // namespace ovl::archive
