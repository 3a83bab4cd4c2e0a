// The one-page introduction written as "README.txt" into every completed archive: ASCII with
// line feed line ends. Any change of a byte makes a new text (see recovery_text.cpp).
#include <string_view>

#include "archive/archive_guides.h"

namespace ovl::archive {

// The text is handed out exactly as it stands here: unlike recoveryText(), it has no placeholders
// to fill in and its line feeds are not converted. The view refers to a string literal, so it
// stays valid for the whole run and callers may keep it without a copy.
std::string_view readmeText() {
    // In a raw literal each character up to the closing delimiter counts. The first byte of the
    // file is the "O" after the opening parenthesis, and the last is the line feed before the
    // closing one; an indent or an empty line added for looks would become part of the text. The
    // file names and the meaning of [par2].generated are also described in RECOVERY.md, so a
    // change to one of the two documents has to be matched in the other.
    static constexpr std::string_view text = R"ovl(Ostrandvale archive directory
=============================

This directory is a long-term archival snapshot of a hard drive, meant to be
readable decades from now with commodity software only (zstd, SHA-256, PAR2).

File layout:
  manifest.toml        drive metadata and chunk index (plain text TOML)
  MANIFEST.sha256      SHA-256 of every file here, except this list itself
                       and the archive.log next to it
  ARCHIVE_STATUS.txt   state marker ("state=complete" when finished)
  SUMMARY.txt          one page: what this is, whose drive, what failed, hashes
  image.img.zst.part[0-9][0-9][0-9][0-9]
                       zstd-compressed chunks of the raw disk image, in order
  *.par2               PAR2 recovery set beside each chunk (under recovery/
                       in archives made by versions before 1.2)
  provenance/          optional photos or documents about the drive, hashed
                       like everything else
  files.sha256         optional per-file hashes from a mounted pass
  files.skipped.txt    optional list of entries that pass skipped
  image-files.tsv      optional catalog of the files in the image

In manifest.toml, [par2].generated = true means the capture made a base set
and a recovery volume for every chunk; false means it skipped PAR2; a missing
value means unknown.

For step-by-step recovery without the program, read RECOVERY.md.
)ovl";
    return text;
}

}  // namespace ovl::archive
