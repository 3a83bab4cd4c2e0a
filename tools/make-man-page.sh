#!/bin/sh
# Writes the manual page (troff, section 1) from the program's usage text, so that `man
# ostrandvale-cli` says exactly what `ostrandvale-cli help` says. The build runs it.
#   make-man-page.sh <usage-text-file> <output.1>
# The usage text's first line is the program and its version, the second what it is; every
# unindented line ending in ":" opens a section; the rest is kept as laid out, line for line.
set -eu
if [ "$#" -ne 2 ]; then
  echo "usage: make-man-page.sh <usage-text-file> <output.1>" >&2
  exit 2
fi
usage="$1"
out="$2"
awk '
  # Quotes text for troff: backslashes and minus signs as troff spells them, and a line that
  # starts with a control character kept as text.
  function roff(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    if (s ~ /^[.'"'"']/) s = "\\&" s
    return s
  }
  NR == 1 {
    name = $1; version = $0
    printf ".TH %s 1 \"\" \"%s\" \"User Commands\"\n", toupper(name), version
    next
  }
  NR == 2 {
    summary = $0
    sub(/\.$/, "", summary)
    printf ".SH NAME\n%s \\- %s\n", roff(name), roff(summary)
    next
  }
  /^[^ ].*:$/ {
    if (open) print ".fi"
    title = substr($0, 1, length($0) - 1)
    if (title == "USAGE") title = "SYNOPSIS"
    printf ".SH \"%s\"\n.nf\n", roff(title)
    open = 1
    next
  }
  /^$/ { next }
  {
    if (!open) { print ".nf"; open = 1 }
    print roff($0)
  }
  END {
    if (open) print ".fi"
    if (NR < 2) exit 1
  }
' "$usage" > "$out.partial"
mv "$out.partial" "$out"
