// What a resume carries from the journal's own records into the manifest and the documents made
// from it (the capture's start and machine, the source's reported facts, the rescue totals, the
// snapshot records, the committed parts), and the files it takes for the copy of the provenance
// folder, are held to what the capture writes there: a journal edited while the capture was
// stopped may not have the archive record what no capture recorded.
#pragma once

#include <string_view>

namespace ovl::capture {

struct CaptureJournal;

// Throws ToolError naming the first such value that breaks its rule: a sentence with the
// journal's key ("created_utc", "rescue.mode", "chunks[2].filename"), the value where it is a
// word or a number, and what the capture writes there. Run before anything in the archive
// directory changes, after the journal passed its own checks.
void requireRecordedValues(const CaptureJournal& journal);

// Whether a path below provenance/ can stand in the journal's record of the copy: UTF-8 text
// naming a place below the folder, without "." or ".." parts.
bool isRecordableProvenancePath(std::string_view path);

}  // namespace ovl::capture
