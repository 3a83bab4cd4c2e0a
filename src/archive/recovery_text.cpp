// The recovery and format reference written as "RECOVERY.md" into every completed archive.
// The text is kept here with line feeds; the archive receives it with carriage return and
// line feed line ends. "@PROGRAM_VERSION@" and "@ZSTD_VERSION@" are replaced by this build's
// version and the version of the zstd library it runs with. Any change of a byte makes a new
// text: archives that list the old digest can no longer have a lost copy restored by this build.
// The pieces stay below the length limit some compilers set for one string literal.
#include <zstd.h>

#include <string>
#include <string_view>

#include "archive/archive_guides.h"
#include "archive/format_limits.h"

namespace ovl::archive {
namespace {

// Each script in the guide must stand alone when copied out of it, so each carries this
// function; it is written once here and put in each place.
constexpr std::string_view kOpenRegular = R"ovl(def open_regular(path):
    """`path` opened for reading, never through a link at its name and without waiting: a FIFO
    or a device under an archive member's name is refused, not read."""
    nonblocking = getattr(os, "O_NONBLOCK", 0)
    flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOFOLLOW", 0)
    try:
        fd = os.open(path, flags | nonblocking)
    except OSError as error:
        # O_NOFOLLOW refuses a link with "too many levels of symbolic links".
        if error.errno == errno.ELOOP and os.path.islink(path):
            raise OSError(f"{path} is a symbolic link, which is not followed") from None
        raise type(error)(f"{path} cannot be opened ({error.strerror})") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(f"{path} is not a regular file")
        if nonblocking:
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise

)ovl";

// The scripts that read manifest.toml or the journal take each value through this check, so that
// a value of the wrong shape stops them with a sentence, never a traceback; put in each such script.
constexpr std::string_view kTomlValue = R"ovl(LARGEST_TOML_INTEGER = (1 << 63) - 1
WANTED = {"count": f"a whole number from 0 to {LARGEST_TOML_INTEGER}", "text": "text",
          "digest": "64 hexadecimal digits", "table": "a table", "tables": "an array of tables"}


def toml_value(path, table, key, want, where="", default=None):
    """`table[key]` when it is what WANTED[want] says (a digest in lower case). A missing key
    without a default, or a value of another kind, stops the script with a sentence naming the
    file and the key."""
    if key not in table:
        if default is not None:
            return default
        raise SystemExit(f"error: {path} holds no {key}{where}; nothing was written")
    value = table[key]
    if want == "count":
        good = type(value) is int and 0 <= value <= LARGEST_TOML_INTEGER
    elif want == "digest":
        good = type(value) is str and len(value) == 64 and all(c in "0123456789abcdefABCDEF" for c in value)
    else:
        good = type(value) is {"text": str, "table": dict, "tables": list}[want]
        good = good and (want != "tables" or all(type(item) is dict for item in value))
    if not good:
        raise SystemExit(f"error: {path}: {key}{where} is {toml_shown(value)}, not {WANTED[want]}; "
                         "nothing was written")
    return value.lower() if want == "digest" else value


def toml_shown(value):
    """A TOML value as a message shows it: short ones as written, others by their kind."""
    if type(value) is bool:
        return "true" if value else "false"
    if type(value) is int:
        return str(value) if len(str(value)) <= 20 else "a number of more than 20 digits"
    if type(value) is str:
        return repr(value) if len(value) <= 70 else f"text of {len(value)} characters"
    return {float: "a float", dict: "a table", list: "an array"}.get(type(value), "a date or time")

)ovl";

// The whole document as one table of text, long on purpose: it reads top to bottom as the
// archive's copy does, and no code runs inside it.
constexpr std::string_view kRecoveryPieces[] = {
    R"ovl(# Ostrandvale Independent Recovery and Format Reference

This document tells you how to check, repair and rebuild an Ostrandvale
archive directory, and how to read every file in it, without the program that
made it. Everything here can be done with widely available tools: a zstd
decoder, a SHA-256 tool, a PAR2 tool, OpenSSL and Python 3.

A copy of this exact text is frozen into every completed archive when its
capture is finalised, and "MANIFEST.sha256" lists its SHA-256, so you can
tell whether the copy you are reading is intact. This copy was written by
ostrandvale-cli @PROGRAM_VERSION@.

The manifest schema described here is identified by the value
"ostrandvale-manifest-v1" of the key `schema` in the `[format]` table of
"manifest.toml". Older archives whose manifest has no `schema` key follow the
same contract: their `[format]` and `[integrity]` tables and the ordered
`[[chunks]]` list are all you need to rebuild and verify the raw image.

Commands below are shown for a Unix shell (Linux, macOS, or Windows with a
POSIX shell such as Git Bash or WSL) unless a section says otherwise. Replace
`ARCHIVE` with the path of the archive directory, and `WORK` with the path of
a working folder outside it, where everything you save or make goes: the
scripts of this document, rebuilt images, decoded chunks and notes.


## Read this first

- Work on a copy. Keep at least one untouched copy of the whole archive
  directory offline (on a medium that is not connected) until you are done.
- Write nothing into the archive directory. Put saved scripts, rebuilt
  images, decoded chunks, certificates and extracted files in WORK, outside
  it: a file there that "MANIFEST.sha256" does not list is an extra file, and
  the program's `verify` and the check script of section 3 refuse the archive
  while it is there. Four steps write there, each given with its clean-up, so
  that afterwards the archive passes `verify --full` and the check script
  again: taking a damaged file from another copy (sections 3 and 4), the PAR2
  repair (section 4), which leaves the damaged original beside the chunk
  under a name ending in ".1", replacing a damaged PAR2 file (section 4), and
  moving out a leftover temporary file (section 3).
- If "manifest.toml.p7s" exists, check the signature (section 2) before you
  open "manifest.toml" in an editor. Any change to "manifest.toml", even a
  single space or a different line ending, breaks the signature and the
  checksum list. Never save it from an editor.
- Never mount or attach the raw image read-write. Even a plain mount can
  write (journal replay, access times, "dirty" flags). Use read-only loop
  devices or read-only image mounts only (section 7).
- Keep damaged files, and keep them under their own names: PAR2 repair
  finds a damaged chunk by its name and repairs it in place, keeping the
  damaged original itself, and frame salvage (section 9) reads it there. Do
  not rename or delete a damaged file in the archive directory; if you want a
  copy of it, copy it into WORK. It leaves the archive directory only when a
  good copy takes its place, and then goes into WORK (sections 3 and 4).
- A raw image keeps the bytes of the drive, not its secrets. It does not keep
  passwords, TPM-held keys, or keys stored in hardware. An encrypted volume
  in the image needs its password or recovery key (section 11).
- The archive's integrity rests on SHA-256 hashes. A status word, a log line
  or a summary is only advice; a hash that matches is the proof.


## Recovery overview

1. Confirm that the archive is complete (section 1).
2. Verify the optional manifest signature (section 2), then every file
   against "MANIFEST.sha256" (section 3).
3. Replace each damaged chunk with a good copy from another replica, or
   repair it from its PAR2 set (section 4).
4. Reconstruct the raw image by decoding the chunks in manifest order, and
   verify its size and SHA-256 against the manifest (section 5).
5. Inspect the image read-only, or extract files from it (sections 7 and 8).

If a chunk cannot be repaired at all, section 9 explains how to rebuild the
image around it and how to recover the undamaged frames inside it.


## Archive directory layout

When an archive is split across several media, keep each chunk and its PAR2
set on different media, so that one lost medium never takes a chunk together
with the data that can repair it. Always keep "manifest.toml" and
"MANIFEST.sha256" with every part.

    archive-<date>-<machine>-<label-or-model>-<serial>/
      README.txt                       one-page introduction
      RECOVERY.md                      this document
      manifest.toml                    metadata and ordered chunk list (TOML)
      manifest.toml.p7s                optional detached signature of manifest.toml
      MANIFEST.sha256                  SHA-256 of every file but itself and archive.log
      ARCHIVE_STATUS.txt               state marker (section 1)
      SUMMARY.txt                      one-page summary for a person
      archive.log                      the program's log (not in MANIFEST.sha256)
      image.img.zst.part0001           chunk 1: zstd frames and a seek table
      image.img.zst.part0001.par2      PAR2 index file of chunk 1
      image.img.zst.part0001.vol*.par2 PAR2 recovery volumes of chunk 1
      image.img.zst.part0002           chunk 2, and so on
      image.index                      optional frame index (section 9)
      rescue.map                       unreadable regions as a GNU ddrescue mapfile
      drive-health.toml                optional SMART / NVMe evidence (section 12)
      image-files.tsv                  optional catalog of the files in the image
      image-catalog-unavailable.txt    present when that catalog could not be made
      files.sha256                     optional per-file hashes (section 8)
      files.skipped.txt                optional: what that file pass skipped
      MANIFEST.sha1, MANIFEST.md5      optional listings for a provider's hashes
      provenance/                      optional photos or documents about the drive
      specs/                           copies of the format specifications
        README.md                      where the other documents came from
        par2-specification-v2.0.html   Parity Volume Set Specification 2.0
        (copying terms)                terms under which the PAR2 text may be copied
        rfc8878-zstandard.txt          Zstandard compression (RFC 8878)
        fips-180-4-sha256.pdf          Secure Hash Standard (SHA-256)
        toml-v1.0.0.md                 TOML 1.0.0
        rfc1321-md5.txt                MD5 (RFC 1321)

The chunk names above are the usual ones; the names that count are the
`filename` values of the `[[chunks]]` list in "manifest.toml".

Why "specs/" exists: the formats used here are public, but web addresses and
publishers change over decades. The program copies the published
specifications it was packaged with into every archive, so that a future
reader can write a decoder from first principles if no tool is left. An
archive without "specs/" is still complete; the folder is a courtesy.

Files of an unfinished capture (section 10):

- "capture-state.toml": the capture journal. While it exists, the capture
  has not been finalised.
- A name ending in ".partial", such as "image.img.zst.part0003.partial": a
  chunk that was being written. It is not committed and is never needed.
- "capture-rescue.raw.partial": a spool file of rescue reading. Never needed.

Optional members: "manifest.toml.p7s", "image.index", "drive-health.toml",
"image-files.tsv", "image-catalog-unavailable.txt", "files.sha256",
"files.skipped.txt", "MANIFEST.sha1", "MANIFEST.md5", "provenance/" and
"specs/" may all be absent. PAR2 files are absent when the capture skipped
them. Whatever is present is listed in "MANIFEST.sha256".

The value `generated` of the `[par2]` table of "manifest.toml" tells what to
expect: `true` means the capture made a PAR2 index file and at least one
recovery volume for every chunk; `false` means the capture skipped PAR2; no
`generated` key means the archive does not say (older archives), so look for
".par2" files beside the chunks and in a "recovery/" folder.


## 1. Determine archive state

"ARCHIVE_STATUS.txt" is a small text file of `key=value` lines:

    state=complete
    updated_utc=2025-01-31T23:59:59Z
    detail=one sentence for a person

The state words are `in_progress`, `paused`, `interrupted`, `failed`,
`repairing` and `complete`; `updated_utc` is the UTC time of the last
change. Combine it with the presence of two files:

| ARCHIVE_STATUS.txt | manifest.toml | capture-state.toml | meaning |
|---|---|---|---|
| state=complete | present | absent | a completed archive |
| in_progress, paused, interrupted or failed | absent | present | an unfinished capture: see section 10 |
| any | present | present | finalisation was interrupted; the journal still rules (section 10) |
| repairing | present | absent | a repair was interrupted: verify everything (section 3) |
| missing or unreadable | present | absent | probably complete: verify everything |

The status file is advisory. It holds the last state the program recorded and
can be out of date after a crash. The hashes decide: an archive whose files
all match "MANIFEST.sha256" and whose rebuilt image matches `[integrity]` is
complete, whatever the status file says.


## 2. Verify an optional manifest signature

"manifest.toml.p7s", when present, is a detached CMS signature (RFC 5652) in
DER encoding over the exact bytes of "manifest.toml", made with a SHA-256
digest. The signer's certificate is embedded in it. The `[signature]` table
at the end of "manifest.toml" declares it (`scheme = "cms-detached-v1"`,
`file`, and `signer_fingerprint`) and is itself part of the signed bytes.

Check that the signature matches the manifest (OpenSSL 1.1 or later):

    cd ARCHIVE
    openssl cms -verify -binary -inform DER -in manifest.toml.p7s \
        -content manifest.toml -noverify -out /dev/null

"Verification successful" means the manifest is byte for byte what was
signed. `-noverify` skips the check of the certificate chain, which a
self-signed or private certificate would fail; to check the chain too,
replace it with `-CAfile your-trusted-roots.pem`.

A valid signature proves only that the holder of that certificate signed the
manifest. Find out whose certificate it is (these commands print it and
write no file):

    openssl pkcs7 -inform DER -in manifest.toml.p7s -print_certs | \
        openssl x509 -noout -subject -fingerprint -sha1
    openssl pkcs7 -inform DER -in manifest.toml.p7s -print_certs | \
        openssl x509 -noout -fingerprint -sha256

Remove the colons from a printed fingerprint and ignore letter case, then
compare it with `signer_fingerprint` in `[signature]` (40 hex digits for
SHA-1, 64 for SHA-256) and, above all, with an independent record of the
signer's fingerprint (a letter, a printed report, a second system). The value
in the manifest only shows which certificate was meant; only an independent
record shows that it is the right one.

Because the manifest lists the SHA-256 of every chunk, a valid and trusted
signature extends to the chunks once they match their hashes (sections 3
and 5).


## 3. Verify MANIFEST.sha256

"MANIFEST.sha256" is UTF-8 text with one line per file: 64 lower-case
hexadecimal digits (the SHA-256 of the file's bytes), exactly two spaces, the
file's path relative to the archive directory with `/` between folder names,
and a line feed. There is no header and there are no comments. Lines are
sorted by path (folder by folder; `/` sorts before every other character).

It covers every regular file of the archive directory and its subfolders,
except exactly two files at the top level: "MANIFEST.sha256" itself and
"archive.log" (the log grows after the list is written). Files with these
names inside subfolders are covered like any other file. Folders are not
listed. The program refuses an archive that holds files the list does not
name; standard checksum tools only check the files that are listed, so they
do not notice extra files.

Standard checksum tools open each listed file as they come to it: a FIFO (a
named pipe) put under a member's name makes them wait for ever. When you do
not know what the folder holds, run the script below (`check_manifest.py`)
first; it refuses such a file at once.

Check it with standard tools, from inside the archive directory. On Linux
(GNU coreutils):

    cd ARCHIVE
    sha256sum -c --strict MANIFEST.sha256

On macOS and BSD (Perl's `shasum`):

    cd ARCHIVE
    shasum -a 256 -c MANIFEST.sha256

Every line must end in "OK". On Windows, PowerShell can hash one file at a
time (`Get-FileHash -Algorithm SHA256 <file>`; it prints upper-case digits,
compare without regard to case), or run the script below with Python.

The following script does everything the program's own check does: it
refuses malformed lines, duplicate paths, rooted paths, paths with a colon,
paths that leave the directory, missing files, files whose hash differs,
links anywhere in the archive (to a file or to a folder, listed or not:
nothing in an archive is reached through a link), and every file that the
list does not name, except the two top-level files above and leftover
temporary files of the form given below the script. Save it as
`check_manifest.py` in WORK, not in the archive directory where the
`cd ARCHIVE` above left you (there it would be a file that the list does not
name, and the script would refuse the archive for it), and run it from WORK:

    cd WORK
    python3 check_manifest.py ARCHIVE

It prints one line per problem and ends with exit status 0 only when there is
none. It reads only regular files, and refuses a FIFO, a device or a link
under an archive member's name instead of waiting on it.

```python
#!/usr/bin/env python3
"""Strict check of an Ostrandvale MANIFEST.sha256 (Python 3.8 or later)."""
import errno
import hashlib
import os
import re
import stat
import sys

)ovl",
    R"ovl(LINE = re.compile(r"([0-9a-f]{64})  (.+)")
NOT_LISTED_AT_TOP = {"MANIFEST.sha256", "archive.log"}
TEMPORARY = re.compile(r".*\.ostrandvale-tmp\.[0-9]+\.[0-9]+", re.S)
BLOCK = 1 << 20


@OPEN_REGULAR@
def sha256_of(path):
    digest = hashlib.sha256()
    with open_regular(path) as f:
        while True:
            block = f.read(BLOCK)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def through_link(root, name):
    """True when the listed path is a link or passes through one: nothing in an archive is
    reached through a link."""
    path = root
    for part in name.split("/"):
        path = os.path.join(path, part)
        if os.path.islink(path):
            return True
    return False


def main(argv):
    if len(argv) != 2:
        print("usage: check_manifest.py ARCHIVE_DIRECTORY")
        return 2
    root = os.path.realpath(argv[1])
    problems = []
    listed = {}
    try:
        with open_regular(os.path.join(root, "MANIFEST.sha256")) as f:
            text = f.read().decode("utf-8", errors="surrogateescape")
    except OSError as error:
        print(f"error: {error}; nothing was checked", file=sys.stderr)
        return 1
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    for number, line in enumerate(lines, 1):
        if line == "":
            continue
        if line.endswith("\r"):
            line = line[:-1]
        match = LINE.fullmatch(line)
        if not match:
            problems.append(f"line {number}: malformed line")
            continue
        digest, name = match.groups()
        parts = name.replace("\\", "/").split("/")
        if name in listed:
            problems.append(f"line {number}: duplicate entry {name}")
        elif name.startswith(("/", "\\")) or ":" in name:
            problems.append(f"line {number}: rooted path or path with a colon: {name}")
        elif any(part in ("", ".", "..") for part in parts):
            problems.append(f"line {number}: path leaves the directory: {name}")
        elif through_link(root, name):
            problems.append(f"line {number}: path is or passes through a link: {name}")
        else:
            listed[name] = digest
    for name, digest in listed.items():
        path = os.path.join(root, name)
        if not os.path.exists(path) or not stat.S_ISREG(os.lstat(path).st_mode):
            problems.append(f"missing or not a regular file: {name}")
            continue
        try:
            actual = sha256_of(path)
        except OSError as error:
            problems.append(f"cannot be read: {name} ({error})")
            continue
        if actual != digest:
            problems.append(f"SHA-256 mismatch: {name}")
    for folder, folders, files in os.walk(root, onerror=lambda e: problems.append(f"cannot list: {e}")):
        for entry in sorted(folders + files):
            path = os.path.join(folder, entry)
            name = os.path.relpath(path, root).replace(os.sep, "/")
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                problems.append(f"link in the archive: {name}")
            elif stat.S_ISDIR(mode):
                continue
            elif TEMPORARY.fullmatch(entry):
                print(f"note: leftover temporary file of an interrupted write: {name}")
            elif name in listed or name in NOT_LISTED_AT_TOP:
                continue
            elif stat.S_ISREG(mode):
                problems.append(f"extra file not listed: {name}")
            else:
                problems.append(f"extra file not listed: {name} (not a regular file)")
    for problem in problems:
        print(problem)
    if problems:
        print(f"FAILED: {len(problems)} problem(s)")
        return 1
    print(f"OK: {len(listed)} files match MANIFEST.sha256")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
```

A file whose name ends in ".ostrandvale-tmp." followed by two numbers joined
by a dot, such as "manifest.toml.ostrandvale-tmp.4711.0", is a temporary
file that an interrupted write left behind. It is never part of the archive:
the program's `verify` and the script pass over it, and the script notes it.
Moving it out writes into the archive; once the archive verifies, move it
into WORK (and delete it there when you are done):

    mv ARCHIVE/manifest.toml.ostrandvale-tmp.4711.0 WORK/

A name that holds ".ostrandvale-tmp." in any other form is not a temporary
file but an extra file, which both refuse.

When a chunk file fails, go to section 4. When "manifest.toml" fails, take it
from another copy of the archive (the same `archive_id` in `[capture]`) whose
own "MANIFEST.sha256" lists exactly the SHA-256 that your list expects. This
writes into the archive: move the damaged file into WORK first, so that you
keep it and nothing of it stays in the archive directory, copy the good one
in, and check the list again as above:

    mv ARCHIVE/manifest.toml WORK/manifest.toml.damaged
    cp /other/copy/manifest.toml ARCHIVE/manifest.toml

Any other listed file is taken from another copy the same way. When only
"MANIFEST.sha256" itself is damaged, take it from another copy whose every
line checks against your files (the commands above), or check the chunks
against the `sha256` values in "manifest.toml" directly.


)ovl",
    R"ovl(## 4. Repair compressed chunks

A chunk is damaged when its size differs from `compressed_size` in its
`[[chunks]]` entry or its SHA-256 differs from `sha256` there (and from its
line in "MANIFEST.sha256"). Repair it before you rebuild the image.

### Prefer a verified replica

If another copy of the archive exists (same `archive_id` in `[capture]`),
take the chunk from any copy whose file has exactly the recorded
`compressed_size` and SHA-256:

    sha256sum /other/copy/image.img.zst.part0007
    ls -l /other/copy/image.img.zst.part0007

Copy it over the damaged one only when both values match the manifest. A
chunk with the right hash is bit for bit the chunk that was written; it does
not matter which copy it came from. This writes into the archive: move the
damaged chunk into WORK first (keep it until you are done), copy the good one
in under the chunk's name, and check it:

    mv ARCHIVE/image.img.zst.part0007 WORK/image.img.zst.part0007.damaged
    cp /other/copy/image.img.zst.part0007 ARCHIVE/image.img.zst.part0007
    sha256sum ARCHIVE/image.img.zst.part0007

The printed SHA-256 must be the chunk's `sha256`; the archive then passes
section 3's check again. The program's `repair` and `repair-set` commands do
exactly this when they are given replica folders.

### Use the chunk's PAR2 set

Each chunk has its own PAR 2.0 recovery set beside it: an index file named
after the chunk with ".par2" appended, and recovery volumes named after the
chunk with ".vol", the first recovery block number, "+", the number of
blocks, and ".par2" (for example "image.img.zst.part0001.vol000+001.par2").
Archives made by program versions before 1.2 keep these files in a
"recovery/" folder instead.

Any PAR 2.0 tool can verify and repair a chunk. Leave the damaged chunk
under its own name in the archive directory: the tool looks for the data
file under the name its set records, and uses a file of another name only
when that name is given on its command line. With par2cmdline, from the
archive directory:

    cd ARCHIVE
    par2 verify image.img.zst.part0007.par2
    par2 repair image.img.zst.part0007.par2

For a set under "recovery/", tell the tool that the data file lies in the
archive directory:

    par2 repair -B. recovery/image.img.zst.part0007.par2

or copy the set and the chunk into one folder, repair there, and copy the
repaired chunk back. Graphical tools (MultiPar, QuickPar) work the same way:
open the ".par2" file with the chunk in the same folder. The repair writes
into the archive: it rewrites the chunk in place and keeps the damaged
original beside it, under the chunk's name followed by ".1"; `verify` and
the check script of section 3 refuse the archive while it is there. After a
repair, check the chunk's SHA-256 against the manifest again; once it
matches, move the original out of the archive directory into WORK (keep it
until you are done). Give it a name of its own there, so that the original
of a later repair of the same chunk does not replace it: the first line
finds the first number that no earlier original in WORK has taken.

    n=1; while [ -e "WORK/image.img.zst.part0007.damaged-$n" ]; do n=$((n + 1)); done
    mv ARCHIVE/image.img.zst.part0007.1 "WORK/image.img.zst.part0007.damaged-$n"

A damaged PAR2 file (an index file or a recovery volume whose line in
"MANIFEST.sha256" fails while the chunk's own line checks out) means that the
chunk is intact but has lost part of its protection against future damage.
The PAR2 tool may still report "All files are correct": it checks the chunk,
and reads what it needs from the undamaged PAR2 files. Nothing needs
repairing to rebuild the image, but the archive fails `verify` until the
file is whole again:

- With the program, run `ostrandvale-cli repair ARCHIVE`: it makes a new PAR2
  set for that chunk and a new "MANIFEST.sha256".
- Without it, take the file from another copy whose file has exactly the
  listed SHA-256, as for a chunk above: move the damaged one into WORK, copy
  the good one in under its name, and check the list again (section 3); the
  lines below do this for a damaged index file. A set that a PAR2 tool makes
  anew never has the listed SHA-256. Without another copy, leave the damaged
  file where it is and note it; if you want fresh protection meanwhile, make
  a new set for the chunk in WORK, beside your copy of the archive rather
  than in it.

A damaged PAR2 file taken from another copy, for example the index file of
chunk 7. First print the other copy's SHA-256 of the file:

    sha256sum /other/copy/image.img.zst.part0007.par2

and compare it with the SHA-256 that "MANIFEST.sha256" of your archive lists
for the file: the line that ends in two spaces and the file's name (any text
viewer shows it). Only when the two are the same, move the damaged file into
WORK and copy the good one in:

    mv ARCHIVE/image.img.zst.part0007.par2 WORK/image.img.zst.part0007.par2.damaged
    cp /other/copy/image.img.zst.part0007.par2 ARCHIVE/image.img.zst.part0007.par2

When they differ, that copy's file is no good either: try another copy, or
leave yours where it is and note it.

The set's redundancy is `redundancy_percent` of the `[par2]` table: the
recovery data is about that share of the chunk's size, cut into equal blocks.
A set of 100 percent can rebuild a chunk even when every block of it is
damaged, as long as the recovery volumes themselves survive; a set of 10
percent can rebuild damage spread over at most one block in ten. PAR2 counts
damage in whole blocks: one bad byte spoils its whole block.


## 5. Reconstruct and verify the raw image

The `[[chunks]]` list of "manifest.toml" is authoritative. Its entries are in
raw image order, and each has these keys:

| key | meaning |
|---|---|
| `filename` | the chunk file, relative to the archive directory |
| `compressed_size` | exact length of the chunk file in bytes |
| `raw_covered` | number of raw image bytes the chunk decodes to |
| `sha256` | SHA-256 of the whole chunk file, lower-case hex |

Chunk 1 decodes to raw bytes 0 to `raw_covered` - 1, chunk 2 continues where
chunk 1 ended, and so on. The sum of all `raw_covered` values equals
`raw_image_size` in `[integrity]`, and the SHA-256 of all decoded bytes in
order equals `raw_image_sha256`.

Inside a chunk:

- A chunk file is a concatenation of independent Zstandard frames (RFC 8878).
  Each frame decodes to `frame_span_bytes` raw bytes (from `[format]`),
  except the last frame of a chunk, which decodes to the rest of the chunk's
  `raw_covered`. When `frame_span_bytes` is 0 or absent, a chunk is one
  frame.
- Every frame carries a content checksum (the low 32 bits of the XXH64 hash
  of its decoded bytes), and no dictionary is used. A standard decoder checks
  each frame on its own.
- A chunk may end with a Zstandard skippable frame (first four bytes
  5E 2A 4D 18, the magic number 0x184D2A5E) that holds the chunk's seek
  table in the Zstandard Seekable Format. Its last four bytes are the
  seekable magic number 0x8F92EAB1 (bytes B1 EA 92 8F). For every frame the
  table lists its compressed size and its decompressed size, each as a 32-bit
  little-endian number, followed by the frame count (32 bits) and a
  descriptor byte (0 here: no per-frame checksums). Decoders skip skippable
  frames, so the table never reaches the decoded output, but its bytes count
  in `compressed_size` and in the chunk's SHA-256.

The quickest way to rebuild the image, in a shell in WORK, outside the
archive directory (an image written into it would be an extra file there).
The pattern names the chunk files in order and leaves out the PAR2 files
beside them, which `image.img.zst.part*` would take as well. It covers up to
9999 chunks; a larger archive names its later chunks with more digits, so
take the names from the manifest then:

    cd WORK
    zstd -d -c ARCHIVE/image.img.zst.part[0-9][0-9][0-9][0-9] > disk.img
    sha256sum disk.img

The reference script below does the same with every check. It needs Python
3.11 or later (for its TOML reader) and the `zstd` command (set the
environment variable `ZSTD` to use another path for it). It checks each
chunk's size and SHA-256 first, decodes the chunks in manifest order into
"OUTPUT.partial", checks each decoded length and the final size and SHA-256,
and only then renames the result to OUTPUT. It reads only regular files, and
refuses a FIFO, a device or a link under an archive member's name instead of
waiting on it. Save it as `rebuild_image.py` in WORK and run it from there:

    cd WORK
    python3 rebuild_image.py ARCHIVE disk.img

With `--from-journal` it rebuilds the committed part of an unfinished
capture from "capture-state.toml" instead (section 10); there is no whole
image hash to check then.

```python
#!/usr/bin/env python3
"""Rebuild the raw disk image of an Ostrandvale archive without the program.

usage: rebuild_image.py [--from-journal] ARCHIVE_DIRECTORY OUTPUT_FILE
"""
import errno
import hashlib
import os
import stat
import subprocess
import sys
import tomllib

BLOCK = 1 << 20
ZSTD = os.environ.get("ZSTD", "zstd")


def fail(message):
    print("error: " + message, file=sys.stderr)
    sys.exit(1)


@OPEN_REGULAR@
@TOML_VALUE@
def open_chunk(archive, name):
    try:
        return open_regular(chunk_path(archive, name))
    except FileNotFoundError:
        fail(f"missing chunk {name}")
    except OSError as error:
        fail(str(error))


def sha256_of(f):
    digest = hashlib.sha256()
    while True:
        block = f.read(BLOCK)
        if not block:
            return digest.hexdigest()
        digest.update(block)


def chunk_path(archive, name):
    parts = name.replace("\\", "/").split("/")
    if name.startswith(("/", "\\")) or ":" in name or "\0" in name or any(p in ("", ".", "..") for p in parts):
        fail(f"unsafe chunk file name in the manifest: {name!r}")
    return os.path.join(archive, *parts)


def main(argv):
    args = argv[1:]
    from_journal = "--from-journal" in args
    args = [a for a in args if a != "--from-journal"]
    if len(args) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    archive, output = args
    source = "capture-state.toml" if from_journal else "manifest.toml"
    path = os.path.join(archive, source)
    try:
        with open_regular(path) as f:
            record = tomllib.load(f)
    except OSError as error:
        fail(f"{error}; nothing was written")
    except ValueError as error:
        fail(f"{path} cannot be read as TOML ({error}); nothing was written")
    if from_journal:
        expected_size = toml_value(path, record, "raw_committed", "count")
        expected_sha256 = None
    else:
        integrity = toml_value(path, record, "integrity", "table", default={})
        if "raw_image_size" not in integrity or "raw_image_sha256" not in integrity:
            fail(f"{path} holds no [integrity] raw_image_size and raw_image_sha256; nothing was written")
        expected_size = toml_value(path, integrity, "raw_image_size", "count", " in [integrity]")
        expected_sha256 = toml_value(path, integrity, "raw_image_sha256", "digest", " in [integrity]")
    chunks = []
    wants = (("filename", "text"), ("compressed_size", "count"), ("raw_covered", "count"), ("sha256", "digest"))
    for n, c in enumerate(toml_value(path, record, "chunks", "tables", default=[]), 1):
        chunks.append({key: toml_value(path, c, key, want, f" of [[chunks]] entry {n}") for key, want in wants})
    if sum(c["raw_covered"] for c in chunks) != expected_size:
        fail("the chunks' raw_covered values do not add up to the image size")

    print(f"checking {len(chunks)} chunk file(s)")
    for c in chunks:
        with open_chunk(archive, c["filename"]) as f:
            size = os.fstat(f.fileno()).st_size
            if size != c["compressed_size"]:
                fail(f"{c['filename']}: size {size}, expected {c['compressed_size']}")
            if sha256_of(f) != c["sha256"]:
                fail(f"{c['filename']}: SHA-256 mismatch (repair it first, section 4)")

)ovl",
    R"ovl(    partial = output + ".partial"
    image_digest = hashlib.sha256()
    written = 0
    with open(partial, "wb") as out:
        for c in chunks:
            # zstd reads the file checked above through this descriptor, never by its name.
            with open_chunk(archive, c["filename"]) as chunk:
                decoder = subprocess.Popen([ZSTD, "-d", "-q", "-c"], stdin=chunk, stdout=subprocess.PIPE)
            decoded = 0
            while True:
                block = decoder.stdout.read(BLOCK)
                if not block:
                    break
                out.write(block)
                image_digest.update(block)
                decoded += len(block)
            if decoder.wait() != 0:
                fail(f"{c['filename']}: zstd could not decode it")
            if decoded != c["raw_covered"]:
                fail(f"{c['filename']}: decoded {decoded} bytes, expected {c['raw_covered']}")
            written += decoded
            print(f"{c['filename']}: {decoded} bytes")
        out.flush()
        os.fsync(out.fileno())
    if written != expected_size:
        fail(f"image is {written} bytes, expected {expected_size}")
    actual = image_digest.hexdigest()
    if expected_sha256 is not None and actual != expected_sha256:
        fail(f"image SHA-256 {actual} differs from raw_image_sha256 {expected_sha256}")
    os.replace(partial, output)
    print(f"wrote {output}: {written} bytes, SHA-256 {actual}")
    if expected_sha256 is not None:
        print("the SHA-256 matches raw_image_sha256 in manifest.toml")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
```

A failed run leaves "OUTPUT.partial" behind for inspection; it is not the
image. To check an image rebuilt by other means:

    sha256sum disk.img          # compare with raw_image_sha256
    stat -c %s disk.img         # compare with raw_image_size (Linux)

What the raw image covers: every byte of the source from offset 0 to
`size_bytes` of `[source_drive]`, which equals `raw_image_size`. For a drive,
that is the capacity the drive reported to the operating system (areas the
drive hides, such as a host protected area, are not included). For an
image file source (`source_kind = "image-file"`), it is the disk inside the
file: the whole file for a raw image, the virtual disk for a VHD, VHDX or
E01 container (the container's own headers are not part of the image).
Bytes that could not be read are zeros in the image (section 6).


## 6. Account for source read errors

Sectors that could not be read were written as zeros, before hashing. The
image hash therefore covers those zeros, and the image verifies even though
the zeroed ranges hold no data from the drive. "manifest.toml" says where
they are:

- `[read_errors]`: `count` is the number of unreadable regions and
  `total_bytes_zeroed` their total length. Each `[[read_errors.regions]]`
  entry gives one region as `offset` and `length` in bytes, counted from the
  start of the raw image. No `[read_errors]` table means no unreadable
  bytes.
- "rescue.map": the same regions as a GNU ddrescue mapfile (regions marked
  `-` are unreadable, `+` finished), for tools that read that format.
- `[rescue]`: present when the capture used multi-pass rescue reading. `mode`
  names it, `passes` counts the completed passes, `recovered_bytes` are bytes
  that a later pass could read after all, `final_bad_bytes` are the bytes
  left unreadable (zero-filled), `timeouts` counts reads that timed out.
  `read_order` and the two `priority_*` counts appear when allocated areas
  were read first.
- `[[affected_files]]`: files that the capturing system found to overlap an
  unreadable region, with the `volume` they were on, their `path`, their
  `file_size` and the number of their `bad_bytes`. This list is best effort:
  it is made from the live file system at capture time and can be incomplete
  (unmounted volumes, unknown file systems, file system metadata). Treat the
  regions as the truth and the file list as a hint.
- `[capture_consistency]`: how the source's volumes were kept still during
  the capture. `requested` is the mode asked for and `result` what was
  achieved. Each `[[capture_consistency.volumes]]` entry says whether a
  volume was locked and dismounted, only locked, or not guarded (a volume
  that stayed in use may be inconsistent, like a disk pulled out of a
  running machine). Each `[[capture_consistency.snapshots]]` entry says that
  the byte range `offset`..`offset + length` of the drive was read from a
  snapshot (`source = "shadow-copy"`) taken at `taken_utc`, and whether it
  was an unlocked BitLocker volume read in the clear (`bitlocker = true`).

When you extract files (section 7), check each one against the regions: a
file that overlaps a region has zeros where its data should be.


## 7. Inspect, mount, or extract read-only

Rebuild the image first (section 5) and keep a verified copy aside. The
sector size of the drive is `sector_size` in `[source_drive]` (usually 512 or
4096); partition tables count in sectors of that size, so tools must be told
when it is not 512.

### Windows

Windows attaches VHD and VHDX files, not raw images. Convert the image with
QEMU's `qemu-img` and attach the copy read-only from PowerShell:

    qemu-img convert -f raw -O vhdx disk.img disk.vhdx
    Mount-DiskImage -ImagePath C:\full\path\disk.vhdx -Access ReadOnly
    Dismount-DiskImage -ImagePath C:\full\path\disk.vhdx

Tools that attach raw images directly (for example Arsenal Image Mounter or
OSFMount) must be set to read-only mode. Do not let Windows "repair" or
"scan" a volume it offers to fix.

### Linux

Attach the image as a read-only loop device with its partitions:

    sudo losetup --find --show --read-only --partscan disk.img
    # prints for example /dev/loop0; partitions appear as /dev/loop0p1, ...
    sudo mkdir -p /mnt/archived
    sudo mount -o ro,nosuid,nodev,noexec /dev/loop0p1 /mnt/archived

Keep `nosuid`, `nodev` and `noexec`: without them a set-user-ID program of
the image runs with its owner's rights (root's too) for anyone who starts it,
and a device file of the image opens a device of this machine.
For a drive with 4096-byte sectors add `--sector-size 4096` to `losetup`.
For ext3 and ext4 add `noload` to the mount options and for XFS
`norecovery`, so that no journal is replayed. When done:

    sudo umount /mnt/archived
    sudo losetup --detach /dev/loop0

### macOS

    hdiutil attach -readonly -nomount -imagekey diskimage-class=CRawDiskImage disk.img
    diskutil list
    diskutil mount readOnly /dev/disk4s1
    hdiutil detach /dev/disk4

(`disk4` stands for whatever `hdiutil` printed.) `hdiutil` assumes 512-byte
sectors; for a drive with 4096-byte sectors use a Linux system or one of the
tools below instead.

### Forensic and extraction tools

These read the image file directly and never write to it:

- The Sleuth Kit: `mmls -b 512 disk.img` lists the partitions with their
  start sector (use the drive's `sector_size` for `-b`); then
  `fls -r -o START disk.img` lists the files of the partition starting at
  sector START, `icat -o START disk.img INODE > file` extracts one, and
  `tsk_recover -e -o START disk.img outdir` extracts them all.
- 7-Zip: `7z l disk.img` and `7z x disk.img` open the partition table and
  the common file systems (NTFS, FAT, exFAT, ext, HFS+, APFS, ISO 9660).
- Autopsy (a graphical front end of The Sleuth Kit), and PhotoRec for
  carving files out of damaged or unknown file systems.
- If the program is still available, its `extract`, `browse` and
  `extract-files` commands read the archive directly without a rebuilt
  image.


## 8. Interpret and verify files.sha256

"files.sha256" is an optional convenience catalog. Someone mounted the
archived volume (or the source volume itself) read-only and let the program
hash every regular file visible there. Each line is the SHA-256 of one file,
two spaces and the file's path relative to the mounted root, with `/` between
folder names; lines are sorted by the bytes of the path.

It covers file content only. It does not cover folders, names of empty
folders, timestamps, permissions, owners, alternate data streams, links as
such (a link to a file is listed under the path of its target; a link whose
target lies outside the mounted root is skipped), deleted files, or free
space. The raw image stays the authoritative object: "files.sha256" helps to
find and check single files, nothing more.

When "files.skipped.txt" exists, the catalog is partial: the file names each
entry that could not be read (a folder that could not be listed, an entry
whose type could not be read, a link leading outside the mounted root, a name
that no line can hold).

To check it, first make sure "files.sha256" itself matches
"MANIFEST.sha256" (section 3). Then mount the volume read-only at ROOT
(section 7) and run, from the mounted root:

    cd ROOT
    sha256sum -c /path/to/ARCHIVE/files.sha256

Every line should end in "OK". A file that differs or is missing was changed
after the catalog was made, lies in an unreadable region (section 6), or the
volume was mounted differently.


)ovl",
    R"ovl(## 9. Chunks damaged beyond repair

Never leave a chunk out. Every later byte of the image would move to the
wrong offset and all later partitions and files would be lost. Put a
zero-filled placeholder of exactly `raw_covered` bytes in its place instead.
In WORK, outside the archive directory, make the placeholder, for example
for a chunk that covers 4294967296 bytes:

    cd WORK
    head -c 4294967296 /dev/zero > placeholder-0007.raw

and write the decoded chunks and the placeholder one after another in
manifest order:

    cd WORK
    zstd -d -c ARCHIVE/image.img.zst.part0001 ... ARCHIVE/image.img.zst.part0006 > disk.img
    cat placeholder-0007.raw >> disk.img
    zstd -d -c ARCHIVE/image.img.zst.part0008 ... >> disk.img

The size of the result must still equal `raw_image_size`. Its SHA-256 will
not match `raw_image_sha256`; note that and which range is zeros (the sum of
the earlier chunks' `raw_covered` up to that plus the chunk's own). Files in
that range are lost; the others can be read.

### Recovering the undamaged frames of a damaged chunk

A chunk is a row of independent frames, so damage to one frame does not
spoil the others. The optional file "image.index" lists every frame of every
chunk, one line each, after sixteen comment lines starting with "#":

    chunk_file raw_offset raw_length compressed_offset compressed_length

`chunk_file` is the chunk's `filename`, `raw_offset` and `raw_length` give the
range of the raw image that the frame decodes to, and `compressed_offset` and
`compressed_length` give the frame's bytes in the chunk file. One frame
decodes on its own, in WORK. Set the three variables on the second line to
the frame's `chunk_file`, `compressed_offset` and `compressed_length` first
(the values shown are only an example); the command stops with an error if
one of them is not set:

    cd WORK
    CHUNK=image.img.zst.part0007 OFFSET=403239 LENGTH=110068
    tail -c +$((${OFFSET:?} + 1)) "ARCHIVE/${CHUNK:?}" | head -c "${LENGTH:?}" | zstd -d > frame.raw

The index is only an accelerator: it is derived from the chunk files and the
manifest, and it can be wrong if it was damaged too. Use it only when its
line in "MANIFEST.sha256" checks out. Without it the same facts come from two
other places:

- the seek table at the end of the chunk (section 5), which lists each
  frame's compressed and decompressed size in order, so the frames' offsets
  are the running sums of the compressed sizes;
- the frames themselves: each data frame starts with the bytes 28 B5 2F FD,
  and each decodes to `frame_span_bytes` raw bytes except the chunk's last.

The seek table sits in the damaged chunk, and either source can be wrong.
The script below uses "image.index" only when its line in "MANIFEST.sha256"
checks out and its lines for the chunk follow each other from the start of
the chunk file to the seek table (or the end of the file), each with the raw
length the manifest gives the frame; it uses the seek table only under the
same condition; otherwise it walks the frame headers from the start of the
file. A chunk that matches its recorded `sha256` holds its frames as they
were written, so for such a chunk a list is used only when the frame headers
give every listed frame exactly its listed length. A walk that finds another
number of frames than the manifest gives means a frame was cut out or
slipped in somewhere, which moves every later frame, and nothing tells
where: then no frame has a certain place, and the script writes zeros only.
It decodes each frame on its own, streaming it through zstd, and
writes a chunk's raw bytes into an output file of exactly `raw_covered`
bytes; a frame that does not decode to exactly its raw length with a good
checksum leaves zeros there. It writes "OUTPUT.partial" and renames it to
OUTPUT only when done, and removes it when it fails. Save it as
`salvage_chunk.py` in WORK and run it from there:

    cd WORK
    python3 salvage_chunk.py ARCHIVE image.img.zst.part0007 chunk0007.raw

It prints where the frames came from and the raw byte ranges it had to leave
as zeros. Every other byte of the output comes from a frame that decoded to
its full length with a good checksum, but only a chunk that matches its
recorded `sha256` shows that each such frame is in its own place: a frame
moved whole (two frames of one length swapped, one cut and another doubled)
decodes as well as one in its place. When the chunk differs from its recorded
SHA-256, whether or not a frame was lost, the script says that the frames
that decoded may be out of place: check the image you rebuild with the output
against `raw_image_sha256`. The output takes the place of the chunk's decoded
bytes in the image, as the placeholder above does.

```python
#!/usr/bin/env python3
"""Decode the undamaged frames of one chunk of an Ostrandvale archive.

usage: salvage_chunk.py ARCHIVE_DIRECTORY CHUNK_FILENAME OUTPUT_FILE
"""
import errno
import hashlib
import os
import stat
import struct
import subprocess
import sys
import threading
import tomllib

BLOCK = 1 << 20
ZSTD = os.environ.get("ZSTD", "zstd")
FRAME_MAGIC = 0xFD2FB528
SKIPPABLE_MAGIC = 0x184D2A5E
SEEKABLE_MAGIC = 0x8F92EAB1
MAX_BLOCK = 1 << 17
SPAN_UNIT = @FRAME_SPAN_UNIT@  # the frame span is a whole number of MiB
LARGEST_SPAN_MIB = @LARGEST_FRAME_SPAN_MIB@


@OPEN_REGULAR@
@TOML_VALUE@
def sha256_of(f):
    digest = hashlib.sha256()
    f.seek(0)
    while True:
        block = f.read(BLOCK)
        if not block:
            return digest.hexdigest()
        digest.update(block)


def listed_sha256(archive, name):
    """The SHA-256 that MANIFEST.sha256 lists for `name`, or None."""
    try:
        with open_regular(os.path.join(archive, "MANIFEST.sha256")) as f:
            for line in f:
                line = line.rstrip(b"\r\n")
                if line[64:66] == b"  " and line[66:] == name.encode("utf-8"):
                    return line[:64].decode("ascii", "replace")
    except OSError:
        pass
    return None


class Shape:
    """How the chunk's raw bytes fall into frames: every frame decodes to the frame span but the
    chunk's last, which takes the rest."""

    def __init__(self, raw_covered, span):
        self.raw_covered, self.span = raw_covered, span
        self.count = (raw_covered + span - 1) // span

    def length_of(self, n):
        return self.span if n + 1 < self.count else self.raw_covered - self.span * (self.count - 1)


def describes(frames, shape, end):
    """True when the frames (offset, length, raw_length) follow each other from the start of
    the chunk file and the last ends exactly at `end`, each with the raw length the manifest
    gives it."""
    if len(frames) != shape.count or any(f[2] != shape.length_of(n) for n, f in enumerate(frames)):
        return False
    at = 0
    for offset, length, _ in frames:
        if offset != at or length <= 0:
            return False
        at += length
    return at == end


def seek_table(f, size, count):
    """The frames the seek table lists as (offset, length, raw_length), or None when it does
    not list `count` of them, and where the table starts (the file's size when there is none)."""
    if size < 17:
        return None, size
    f.seek(size - 9)
    listed, descriptor, magic = struct.unpack("<IBI", f.read(9))
    entry = 12 if descriptor & 0x80 else 8
    start = size - (17 + listed * entry)
    if magic != SEEKABLE_MAGIC or descriptor & 0x7C or start < 0:
        return None, size
    f.seek(start)
    head = f.read(8)
    if struct.unpack("<II", head) != (SKIPPABLE_MAGIC, size - start - 8):
        return None, size
    if listed != count:
        return None, start
    frames, offset = [], 0
    for _ in range(count):
        length, raw_length = struct.unpack("<II", f.read(entry)[:8])
        frames.append((offset, length, raw_length))
        offset += length
    return frames, start


def index_frames(archive, name, chunk_start):
    """The chunk's lines of image.index as (offset, length, raw_length), or None and why not."""
    try:
        f = open_regular(os.path.join(archive, "image.index"))
    except FileNotFoundError:
        return None, "there is none"
    except OSError as error:
        return None, f"it cannot be read ({error})"
    with f:
        listed = listed_sha256(archive, "image.index")
        if listed is None:
            return None, "MANIFEST.sha256 cannot be read or has no line for it"
        if sha256_of(f) != listed:
            return None, "it does not match its line in MANIFEST.sha256"
        frames, raw = [], chunk_start
        f.seek(0)
        for line in f:
            fields = line.split()
            if line.startswith(b"#") or not fields or fields[0] != name.encode("utf-8"):
                continue
            if len(fields) < 5 or not all(x.isdigit() for x in fields[1:5]):
                return None, "it has a malformed line"
            raw_offset, raw_length, offset, length = (int(x) for x in fields[1:5])
            if raw_offset != raw:
                return None, "its raw ranges for this chunk do not follow each other"
            frames.append((offset, length, raw_length))
            raw += raw_length
    return frames, None

)ovl",
    R"ovl(
def frame_length(f, at, size):
    """The length of the zstd frame or skippable frame at `at`, from its headers alone, or
    None when they do not describe a frame that ends inside the file."""
    f.seek(at)
    head = f.read(8)
    if len(head) < 5:
        return None
    magic = struct.unpack_from("<I", head)[0]
    if magic & 0xFFFFFFF0 == 0x184D2A50:
        end = at + 8 + struct.unpack_from("<I", head, 4)[0] if len(head) == 8 else size + 1
        return end - at if end <= size else None
    descriptor = head[4]
    if magic != FRAME_MAGIC or descriptor & 0x08:
        return None
    single = descriptor >> 5 & 1
    content_size = (1 if single else 0, 2, 4, 8)[descriptor >> 6]
    pos = at + 5 + (0 if single else 1) + (0, 1, 2, 4)[descriptor & 3] + content_size
    while True:
        f.seek(pos)
        header = f.read(3)
        if len(header) < 3:
            return None
        value = int.from_bytes(header, "little")
        kind, length = value >> 1 & 3, value >> 3
        if kind == 3 or length > MAX_BLOCK:
            return None
        pos += 3 + (1 if kind == 1 else length)
        if value & 1:
            break
    pos += 4 if descriptor & 0x04 else 0
    return pos - at if pos <= size else None


def walk_frames(f, size, count):
    """The data frames found by walking the frame headers from the start of the file (at most
    one more than `count`), and whether the walk got as far without a broken header."""
    frames, at = [], 0
    while at < size and len(frames) <= count:
        length = frame_length(f, at, size)
        if length is None:
            return frames, False
        f.seek(at)
        if struct.unpack("<I", f.read(4))[0] == FRAME_MAGIC:
            frames.append((at, length))
        at += length
    return frames, True


def decode_frame(chunk, offset, length, out, raw_at, raw_length):
    """Decodes the `length` bytes at `offset` of the open chunk on their own, streaming them into
    `out` at `raw_at`. Returns how many bytes were written there and whether they are exactly
    one whole frame of `raw_length` bytes whose checksum zstd confirmed."""
    zstd = subprocess.Popen([ZSTD, "-d", "-q", "-c"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)

    def feed():
        try:
            chunk.seek(offset)
            left = length
            while left:
                block = chunk.read(min(BLOCK, left))
                if not block:
                    break
                zstd.stdin.write(block)
                left -= len(block)
        except OSError:
            pass
        finally:
            try:
                zstd.stdin.close()
            except OSError:
                pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    out.seek(raw_at)
    written, too_long = 0, False
    while True:
        block = zstd.stdout.read(BLOCK)
        if not block:
            break
        if written + len(block) > raw_length:
            too_long = True
            zstd.kill()
            break
        out.write(block)
        written += len(block)
    zstd.stdout.close()
    feeder.join()
    status = zstd.wait()
    return written, status == 0 and not too_long and written == raw_length


def write_zeros(out, at, count):
    out.seek(at)
    while count:
        piece = min(BLOCK, count)
        out.write(bytes(piece))
        count -= piece


def chunk_path(archive, name):
    parts = name.replace("\\", "/").split("/")
    if name.startswith(("/", "\\")) or ":" in name or any(p in ("", ".", "..") for p in parts):
        raise SystemExit(f"error: unsafe chunk file name in the manifest: {name!r}")
    return os.path.join(archive, *parts)


def headers_agree(f, frames, size):
    """True when the frame headers at each listed offset give a data frame of exactly the
    listed length."""
    for offset, length, _ in frames:
        f.seek(offset)
        if f.read(4) != struct.pack("<I", FRAME_MAGIC) or frame_length(f, offset, size) != length:
            return False
    return True


def layout(archive, name, chunk_start, shape, chunk, recorded):
    """The chunk's frames as (offset, length), each in its certain place."""
    size = os.fstat(chunk.fileno()).st_size
    index, why = index_frames(archive, name, chunk_start)
    table, end = seek_table(chunk, size, shape.count)
    # image.index and the seek table sit in the damaged archive too: each is used only when it
    # lists every frame of the chunk, one after the other up to the seek table or the end of the
    # file, each with the raw length the manifest gives it.
    candidates = [("image.index", index, why),
                  ("the seek table", table, "it is missing or lists another number of frames")]
    for source, frames, why in candidates:
        if frames is not None and not describes(frames, shape, end):
            frames, why = None, "it does not describe this chunk's frames as the manifest does"
        # A chunk that matches its recorded SHA-256 holds the frames as the capture wrote them:
        # their headers give each its length, and a list that puts a boundary elsewhere is wrong.
        if frames is not None and recorded and not headers_agree(chunk, frames, size):
            frames, why = None, "its frame lengths differ from the chunk's frame headers"
        if frames is not None:
            print(f"frames from {source}")
            return [f[:2] for f in frames]
        print(f"not using {source}: {why}")
    frames, whole = walk_frames(chunk, size, shape.count)
    print("frames from walking the frame headers" + ("" if whole else ", which break off"))
    # A walk that finds more frames than the manifest implies, or reaches the end of the file
    # with another number, passed a frame cut out or slipped in: every frame after it sits one
    # place off, and a frame that decodes well does not say which place is its own.
    if whole and len(frames) != shape.count:
        print(f"not placing the {len(frames)} frames found: the manifest gives {shape.count}")
        return []
    return frames


def stream(chunk, recorded):
    """The chunk's data frames, found by walking the frame headers, as one stretch to decode in
    their order: only a chunk that matches its recorded SHA-256 holds them in their places."""
    size = os.fstat(chunk.fileno()).st_size
    frames, whole = walk_frames(chunk, size, size)
    print("frames from walking the frame headers" + ("" if whole else ", which break off"))
    if not recorded:
        print(f"not placing the {len(frames)} frames found: the chunk differs from its recorded SHA-256")
        return []
    if not frames:
        return []
    return [(0, frames[-1][0] + frames[-1][1])]


def salvage(chunk, frames, shape, chunk_start, out):
    """Decodes the placed frames into their places in `out`. Returns the raw ranges left as
    zeros, one for each frame lost and one for all frames without a place, and the number of
    frames decoded."""
    lost, raw, decoded = [], 0, 0
    for n, (offset, length) in enumerate(frames):
        raw_length = shape.length_of(n)
        written, ok = decode_frame(chunk, offset, length, out, raw, raw_length)
        if ok:
            decoded += 1
        else:
            write_zeros(out, raw, written)
            lost.append((chunk_start + raw, raw_length))
        raw += raw_length
    # The output has its full length from the start: the frames without a place are zeros.
    if raw < shape.raw_covered:
        lost.append((chunk_start + raw, shape.raw_covered - raw))
    return lost, decoded


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[-1])
        return 2
    archive, name, output = argv[1:]
    manifest_path = os.path.join(archive, "manifest.toml")
    try:
        with open_regular(manifest_path) as f:
            manifest = tomllib.load(f)
    except OSError as error:
        print(f"error: {error}; nothing was written", file=sys.stderr)
        return 1
    except ValueError as error:
        print(f"error: {manifest_path} cannot be read as TOML ({error}); nothing was written", file=sys.stderr)
        return 1
    chunk_start, record, where = 0, None, ""
    for n, c in enumerate(toml_value(manifest_path, manifest, "chunks", "tables", default=[]), 1):
        where = f" of [[chunks]] entry {n}"
        if toml_value(manifest_path, c, "filename", "text", where) == name:
            record = c
            break
        chunk_start += toml_value(manifest_path, c, "raw_covered", "count", where)
    if record is None:
        print(f"error: {name} is not a chunk of this archive", file=sys.stderr)
        return 1
    raw_covered = toml_value(manifest_path, record, "raw_covered", "count", where)
    recorded_sha256 = toml_value(manifest_path, record, "sha256", "digest", where)
    form = toml_value(manifest_path, manifest, "format", "table", default={})
    span = toml_value(manifest_path, form, "frame_span_bytes", "count", " in [format]", default=0)
    if raw_covered <= 0:
        print(f"error: {name} covers no raw bytes", file=sys.stderr)
        return 1
    # As --frame-span-mib gives it: any other span could make frames of single bytes, so it places
    # no frame and the chunk's frames are decoded in their order as one.
    unknown = span % SPAN_UNIT != 0 or span // SPAN_UNIT > LARGEST_SPAN_MIB
    if unknown:
        print(f"{manifest_path}: frame_span_bytes in [format] is {toml_shown(span)}, not 0 or a whole number of "
              f"MiB ({SPAN_UNIT} bytes) up to {LARGEST_SPAN_MIB} MiB; not using the frame list it sizes")
    shape = Shape(raw_covered, raw_covered if unknown else span or raw_covered)
    path = chunk_path(archive, name)
    partial = output + ".partial"
    try:
        with open_regular(path) as chunk:
            recorded = sha256_of(chunk) == recorded_sha256
            frames = layout(archive, name, chunk_start, shape, chunk, recorded) if not unknown else \
                stream(chunk, recorded)
            with open(partial, "wb") as out:
                out.truncate(raw_covered)
                lost, decoded = salvage(chunk, frames, shape, chunk_start, out)
                out.flush()
                os.fsync(out.fileno())
        os.replace(partial, output)
    except BaseException as error:
        if os.path.exists(partial):
            os.remove(partial)
        if isinstance(error, OSError):
            print(f"error: {error}; nothing was written", file=sys.stderr)
            return 1
        raise
    for first, length in lost:
        print(f"zero-filled: raw image bytes {first} to {first + length - 1}")
    print(f"wrote {output}: {raw_covered} bytes, {decoded} of {shape.count} frames decoded")
    # Frames moved whole (two swapped, one cut and another doubled) each decode in another's
    # place, beside a lost frame as well: only the chunk's hash could tell, and it differs.
    if decoded and not recorded:
        print(f"{name} differs from its recorded SHA-256, so the frames that decoded may be out of place; "
              "check the rebuilt image against raw_image_sha256")
    return 0 if not lost and recorded else 3


if __name__ == "__main__":
    sys.exit(main(sys.argv))
```

The script's exit status is 0 only when every frame decoded and the chunk
matches its recorded `sha256`; 3 when some ranges were left as zeros or the
chunk differs from its recorded SHA-256 (the frames that decoded may then be
out of place); and 1 when it could not read the archive's files or write the
output. It reads only regular files,
and refuses a FIFO, a device or a link under an archive member's name
instead of waiting on it.


)ovl",
    R"ovl(## 10. Captures with capture-state.toml

A capture that was interrupted and never finished leaves its journal,
"capture-state.toml", in the archive directory. It is TOML like the manifest.
Its root key `raw_committed` gives the number of raw image bytes that are
safely stored, and its `[[chunks]]` entries, with the same four keys as in
the manifest (section 5), list the committed chunk files in order. Those
chunks were flushed to stable storage and hashed before they were recorded;
anything else in the folder (".partial" files, "capture-rescue.raw.partial")
is not committed and can be ignored.

The best course is to let the program finish the capture with its `resume`
command while the source drive is still available. Without the program, the
committed chunks still rebuild the first `raw_committed` bytes of the source:

    cd WORK
    python3 rebuild_image.py --from-journal ARCHIVE partial-disk.img

There is no whole-image hash to compare then; each chunk's own SHA-256 is
checked. The `[source]` table of the journal names the source (`model`,
`serial`, `size_bytes`), and its `[[read_errors]]` entries list the regions
found unreadable so far (`offset`, `length`), which are zeros in the chunks.

When "manifest.toml" exists beside "capture-state.toml", the capture had
reached its finalisation and stopped there. The chunks and the manifest are
usually whole; verify the chunks against the manifest's `[[chunks]]`. If
they match and the manifest's `[integrity]` values are present, the image
can be rebuilt and checked as in section 5; "MANIFEST.sha256" may be missing
or out of date.


## 11. Encryption and proprietary formats

Raw imaging copies every readable sector exactly as the drive stored it. It
does not interpret, decrypt or convert anything. So:

- Encrypted volumes (BitLocker, FileVault, LUKS, VeraCrypt and others) stay
  encrypted in the image. To read them you need the password or recovery key.
  Keys held by a TPM, a smart card or the drive's firmware are not in the
  image. A volume captured from an unlocked shadow-copy snapshot in the clear
  is recorded with `bitlocker = true` in its
  `[[capture_consistency.snapshots]]` entry.
- Self-encrypting drives decrypt in the drive: the image holds whatever the
  drive returned while it was unlocked.
- Areas the drive does not expose (host protected area, device configuration
  overlay, firmware areas, remapped spare sectors) are not captured.
- File formats of the files inside the image (documents, databases, mail
  stores, proprietary application data) are preserved as bytes only; reading
  them needs software that understands them. Record which applications were
  used, for example in the manifest's `[notes]` or in "provenance/".


## 12. Manifest schema reference

"manifest.toml" is TOML 1.0 (a copy of the specification is in "specs/"). It
uses only tables, arrays of tables, basic strings in double quotes (with the
escapes `\\`, `\"`, `\n`, `\r`, `\t` and `\uXXXX`), decimal integers and the
words `true` and `false`. It starts with three comment lines. Any TOML 1.0
reader can read it, for example Python's `tomllib`.

### Core tables

| table | key | meaning |
|---|---|---|
| `[tool]` | `name`, `version` | the program that wrote the archive |
| `[capture]` | `date_utc` | capture start, UTC, `YYYY-MM-DDTHH:MM:SSZ` |
| `[capture]` | `machine` | computer that made the capture |
| `[capture]` | `archive_id` | UUID of the capture; all copies of the archive share it (optional) |
| `[capture]` | `label` | the user's label of the drive (optional) |
| `[host]` | `name`, `os` | capturing computer and its operating system (optional table) |
| `[source_drive]` | `physical_drive_number` | drive number at capture time, -1 for an image file |
| `[source_drive]` | `model`, `serial`, `bus_type` | as the drive reported them (`bus_type = "ImageFile"` for an image file) |
| `[source_drive]` | `size_bytes` | source length in bytes |
| `[source_drive]` | `sector_size` | logical sector size in bytes |
| `[source_drive]` | `source_kind` | `"image-file"` for an image file; absent for a drive |
| `[source_image]` | `path` | the imported image file (only for image files) |
| `[source_image]` | `container_format`, `map_file` | its container (VHD, VHDX, E01) and ddrescue map, when there were any |
| `[source_image]` | `note` | a fixed sentence saying the archive was made from an image file |
| `[format]` | `schema` | `"ostrandvale-manifest-v1"` |
| `[format]` | `compression` | `"zstd"` |
| `[format]` | `compression_level`, `compression_workers`, `compression_long_distance` | encoder settings; a record only, not needed to decode |
| `[format]` | `frame_span_bytes` | raw bytes per frame inside a chunk; 0 means one frame per chunk |
| `[format]` | `chunk_size` | the most raw bytes a chunk covers; any chunk may be shorter (the last one, and one that a pause of the capture closed early), so find the chunk that holds an offset by adding up the `raw_covered` values of `[[chunks]]`, never by dividing by `chunk_size` |
| `[format]` | `image_base_name` | naming stem of the chunk files |
| `[integrity]` | `raw_image_size` | exact length of the raw image |
| `[integrity]` | `raw_image_sha256` | SHA-256 of the raw image, lower-case hex |
| `[par2]` | `generated` | `true`: a PAR2 set per chunk; `false`: none; absent: unknown |
| `[par2]` | `redundancy_percent` | PAR2 redundancy asked for |
| `[[chunks]]` | `filename`, `compressed_size`, `raw_covered`, `sha256` | one entry per chunk file, in raw image order (section 5) |

### Optional provenance and damage tables

| table | key | meaning |
|---|---|---|
| `[capture_consistency]` | `requested`, `result` | consistency mode asked for and achieved (section 6) |
| `[[capture_consistency.volumes]]` | `volume`, `mount_paths`, `result`, `detail` | one source volume: `"locked-and-dismounted"`, `"locked"` or `"not-guarded"` |
| `[[capture_consistency.snapshots]]` | `volume`, `mount_paths`, `offset`, `length`, `source`, `taken_utc`, `from_raw_offset`, `bitlocker`, `detail` | a volume range read from a snapshot |
| `[rescue]` | `mode`, `read_order`, `priority_cached_bytes`, `priority_failed_bytes`, `passes`, `recovered_bytes`, `final_bad_bytes`, `timeouts` | rescue reading (section 6) |
| `[source_health]` | `file`, `sha256`, `assessment` | the drive-health file, its SHA-256 and the verdict |
| `[read_errors]` | `count`, `total_bytes_zeroed` | number and total length of unreadable regions |
| `[[read_errors.regions]]` | `offset`, `length` | one zero-filled region, in raw image bytes |
| `[[affected_files]]` | `volume`, `path`, `file_size`, `bad_bytes` | a file that overlaps unreadable regions (best effort) |
| `[provenance]` | `owner`, `computer`, `in_use_from`, `in_use_to`, `why_archived`, `contents_summary` | what the person who made the archive said about the drive |
| `[notes]` | `text` | free notes |
| `[signature]` | `scheme`, `file`, `signer_fingerprint` | the detached signature (section 2) |

### Consistency rules of a completed archive

- The chunk files exist with exactly their `compressed_size` and `sha256`.
- The sum of all `raw_covered` values equals `raw_image_size`, which equals
  `size_bytes` of `[source_drive]`.
- The SHA-256 of the decoded chunks, in order, equals `raw_image_sha256`.
- Each chunk decodes to exactly its `raw_covered` bytes.
- Every file of the archive directory but the top-level "MANIFEST.sha256"
  and "archive.log" is listed in "MANIFEST.sha256" with its SHA-256.
- When `[source_health]` is present, the SHA-256 of "drive-health.toml"
  equals its `sha256`.

### drive-health.toml

Best-effort evidence of what the source drive said about its health just
before and just after the capture. It is TOML too, with a comment line, the
root key `schema_version = 1`, and these tables:

)ovl",
    R"ovl(- `[assessment]`: `code`, one of `"unavailable"`, `"partial"`,
  `"stable-observed"`, `"changed-uninterpreted"`, `"warning-observed"`,
  `"worsened"`, and `detail`, one sentence.
- `[media]`: `kind` (`"unknown"`, `"rotational"`, `"solid-state"`,
  `"optical"` or `"floppy"`) and `bus`.
- `[before]` and `[after]`, each when a snapshot was taken: `captured_utc`,
  `drive_number`, `ata_query_status` and `nvme_query_status` (`"available"`,
  `"unsupported"`, `"access-denied"`, `"timed-out"` or `"io-error"`),
  `ata_status_detail`, `nvme_status_detail`, `predict_failure_known`,
  `predict_failure`, `ata_smart_data_present`, `ata_smart_revision`,
  `ata_smart_data_hex` (the 512-byte ATA SMART data page as 1024 hex digits),
  `nvme_health_log_present`, `nvme_health_log_hex` (the 512-byte NVMe
  SMART / health log page), and decoded NVMe values for convenience
  (`nvme_critical_warning`, `nvme_composite_temperature_kelvin`,
  `nvme_available_spare_percent`, `nvme_available_spare_threshold_percent`,
  `nvme_percentage_used`, and 16-byte little-endian counters as 32 hex digits:
  `nvme_data_units_read_le_hex`, `nvme_data_units_written_le_hex`,
  `nvme_power_cycles_le_hex`, `nvme_power_on_hours_le_hex`,
  `nvme_unsafe_shutdowns_le_hex`, `nvme_media_data_errors_le_hex`,
  `nvme_error_log_entries_le_hex`).
- `[[before.smart_attributes]]` and `[[after.smart_attributes]]`: one ATA
  SMART attribute each: `id`, `flags`, `current`, `worst`, `raw_bytes_hex`
  (6 bytes as 12 hex digits, least significant first) and `raw_value`.

The assessment never infers vendor-specific thresholds: unavailable data does
not mean a healthy drive.

### Compatibility rules

- Readers ignore tables and keys they do not know; a missing key means its
  default (zero, empty, or as stated above). New optional keys may appear in
  later versions without a change of `schema`.
- A change that would break these rules gets a new `schema` value; a reader
  must refuse a `schema` it does not know rather than guess.
- `[format]`, `[integrity]` and the ordered `[[chunks]]` are the recovery
  contract of every version: they alone suffice to rebuild and verify the
  image.
- Text values are UTF-8. Paths in `[[chunks]]` use `/` between folder names.


## 13. Format and implementation identifiers

| artifact | standard or format |
|---|---|
| raw image | the source's bytes from offset 0, no container, unreadable sectors as zeros |
| chunk files | Zstandard frames, RFC 8878, with content checksums; written by libzstd @ZSTD_VERSION@ |
| chunk seek tables | Zstandard Seekable Format (zstd project, contrib/seekable_format), without per-frame checksums |
| hashes | SHA-256, FIPS 180-4 |
| recovery sets | Parity Volume Set Specification 2.0 (PAR2) |
| manifest.toml, drive-health.toml, capture-state.toml | TOML 1.0.0 |
| manifest.toml.p7s | CMS (RFC 5652) SignedData, DER, detached, SHA-256 |
| MANIFEST.sha256, files.sha256 | the text format of `sha256sum`: hex digest, two spaces, path |
| MANIFEST.sha1, MANIFEST.md5 | the same with SHA-1 (FIPS 180-4) and MD5 (RFC 1321) |
| rescue.map | GNU ddrescue mapfile |
| image.index | plain text, described in section 9 |

Independent tools that read these formats: `zstd` (zstd project), any
RFC 8878 decoder; `sha256sum`, `shasum`, `certutil -hashfile`, PowerShell
`Get-FileHash`; par2cmdline, MultiPar, QuickPar; OpenSSL; Python 3 with
`hashlib` and `tomllib`; QEMU (`qemu-img`); The Sleuth Kit and Autopsy;
7-Zip; GNU ddrescue; PhotoRec.


## Final checklist

1. Work on a copy; keep one untouched copy offline.
2. Check "manifest.toml.p7s" before anything touches "manifest.toml".
3. Compare the signer's fingerprint with an independent record.
4. Verify every file against "MANIFEST.sha256", and look for extra files.
5. Replace damaged chunks from a verified replica, or repair them with PAR2.
6. Decode the chunks strictly in `[[chunks]]` order; never skip one.
7. Check the image size and SHA-256 against `[integrity]`.
8. Note the zero-filled regions of `[read_errors]` before trusting files.
9. Attach or mount the image read-only only.
10. Keep this document, "specs/" and the tools you used with your copy.
)ovl",
};

// Replaces each occurrence of `from` in place, from left to right. `from` must not be empty: an
// empty string is found at every position, and the loop would not end. Neither view may point into
// `text`, whose buffer is rewritten on the way. When `from` does not occur, nothing happens and
// nothing is reported, so a misspelt placeholder in one of the pieces would reach the finished
// document as it is.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that itself contained `from`
    // would not be expanded again and the loop still comes to an end. For example, "@A@ x @A@"
    // with "12" for "@A@" is changed at offset 0 to "12 x @A@"; the search resumes at 2, finds
    // offset 5 and gives "12 x 12"; the next search starts at 7, the end of the text, and finds
    // nothing.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        // The rest of the string moves with each replacement whose length differs. That is
        // acceptable for the handful of placeholders in the guide, but it is the reason why the
        // line ends further down are converted by copying and not through this function.
        text.replace(at, from.size(), to);
    }
}

// Puts the guide together in three stages: the pieces are joined, the placeholders are filled in,
// and the line ends are converted. The conversion has to come last, because the inserted Python
// functions consist of many lines themselves and would otherwise keep bare line feeds in the
// middle of the document. Apart from the literals, the result depends on the program version, the
// zstd library and the two frame span limits, so within one run of the program it has one fixed
// value.
std::string buildRecoveryText() {
    std::string text;
    // The pieces are joined with nothing in between, and several borders fall inside a script. The
    // first piece ends with the imports of check_manifest.py, and the fourth begins with an
    // indented line in the middle of main() of rebuild_image.py. A blank or line feed gained or
    // lost at the edge of a piece therefore changes Python code, not just layout. A piece may be
    // split elsewhere without changing the document, as long as the joined bytes stay the same.
    for (std::string_view piece : kRecoveryPieces) text += piece;
    // Fills three places: check_manifest.py, rebuild_image.py and salvage_chunk.py. The function
    // uses errno, os and stat, so each script that carries the placeholder must import these. It
    // checks the file type on the descriptor it has already opened, so what was checked is also
    // what gets read. The literal ends with one empty line, and the line feed after the
    // placeholder adds another, which gives the two empty lines that separate functions in the
    // scripts.
    replaceAll(text, "@OPEN_REGULAR@", kOpenRegular);
    // Goes into the two scripts that parse TOML, rebuild_image.py and salvage_chunk.py;
    // check_manifest.py reads no TOML and has no such placeholder. The check compares exact types
    // because Python counts True as an integer: raw_covered = true is refused and not read as 1.
    // Digests come back in lower case, so a manifest written with upper-case digits still compares
    // equal to what hashlib returns. The placeholder stands at the top level of each script, where
    // the inserted constants and functions need no indentation.
    replaceAll(text, "@TOML_VALUE@", kTomlValue);
    // The script holds the frame span to the rule the program reads it by.
    replaceAll(text, "@FRAME_SPAN_UNIT@", std::to_string(kFrameSpanUnit));
    // Both limits arrive as plain decimal digits, which Python reads as integers in the
    // assignments to SPAN_UNIT and LARGEST_SPAN_MIB. salvage_chunk.py divides raw_covered by the
    // frame span to learn how many frames to expect, so without limits a span of 1 in a chunk of
    // 4294967296 raw bytes would mean as many frames. A span of 0 passes the rule and stands for
    // one frame per chunk. With a span outside the rule the script does not use the frame lists
    // but decodes the frames in order as one stretch.
    replaceAll(text, "@LARGEST_FRAME_SPAN_MIB@", std::to_string(kMaxFrameSpanMiB));
    // OVL_VERSION must expand to something that converts to a string view, such as a string
    // literal. The version appears in the introduction of the guide, so two builds that differ in
    // nothing but their version still produce different texts and different digests.
    replaceAll(text, "@PROGRAM_VERSION@", OVL_VERSION);
    // Asks the library in use at run time; the macro of the zstd header would give the version
    // compiled against, and with a shared library the two can differ. The same program can thus
    // produce another text after the library was exchanged. The value ends up in the table of
    // format identifiers near the end of the guide.
    replaceAll(text, "@ZSTD_VERSION@", ZSTD_versionString());
    // Built as a second string because inserting a carriage return into `text` itself would move
    // everything behind it once per line.
    std::string crlf;
    // One byte more per line is needed, and the reserve covers it when lines are 32 bytes long on
    // average: a text of 96000 bytes reserves 99000, enough for 3000 lines. With shorter lines the
    // string grows once more and the result is the same.
    crlf.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        // The line feed itself is added by the line below, so "a", a line feed and "b" become four
        // bytes. The pieces must hold bare line feeds only: a carriage return that already stood
        // before one would be doubled. The \n and \r in the Python code are not affected, since in
        // a raw literal each is a backslash and a letter, not a control character.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

}  // namespace

// The text is built on the first call and kept until the program ends, so the views handed out
// stay valid and later calls cost nothing. The language makes sure that the static is initialised
// once, even when several threads arrive together; if building throws, the next call tries again.
// Callers get the finished bytes with the converted line ends and must write them unchanged,
// without a text mode that converts line feeds again, or the digest no longer fits.
std::string_view recoveryText() {
    // Kept const because earlier callers may still hold views into the buffer; changing the string
    // would alter or invalidate what they see.
    static const std::string text = buildRecoveryText();
    // Converts to a view of the static string without copying it.
    return text;
}

}  // namespace ovl::archive
