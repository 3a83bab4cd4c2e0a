// What a resume takes from the journal's [options] table is held to the rules the archive
// command applies to the options those values came from, and the values no option gives (the
// parts' base name, the image's format and paths) to what the capture writes: a journal edited
// while the capture was stopped may not make the resume compress, cut or protect the archive in a
// way the command line refuses, nor have the manifest claim it did.
#pragma once

namespace ovl::capture {

struct CaptureJournal;

// Throws ToolError naming the first [options] value that breaks its option's rule: a sentence
// with the journal's key, the value where it is a number, and what the option allows. The mode
// words are refused with the messages of their parsers. Run before anything in the archive
// directory changes.
void requireCommandLineOptionValues(const CaptureJournal& journal);

}  // namespace ovl::capture
