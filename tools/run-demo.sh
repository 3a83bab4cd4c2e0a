#!/usr/bin/env bash
# The main job: installs what is missing, builds the program, makes a small demo disk image (GPT
# with a FAT32 and an ext4 partition) and walks the road a user walks with it: capture it into an
# archive with `archive --from-image`, verify the archive, show `info` about it, browse the disk's
# volumes, extract one file and one folder from each partition, and list the archive's files. Each
# step is printed as the command a user would type, from the demo folder, before it runs.
# Everything happens in a temporary folder that is removed at the end (set OVL_DEMO_KEEP=1 to keep
# it and look around).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/install-deps.sh"
# Only the program (with the guide it copies into every archive): the tests and benchmarks are
# most of the tree, and the demo runs none of them. The folder is configured as the test build
# configures it, so the two share one build.
cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
echo "\$ cmake --build build --target ostrandvale-cli"
cmake --build "$here/build" --parallel "$(nproc)" --target ostrandvale-cli
cli="$here/build/ostrandvale-cli"

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-demo.XXXXXX")"
if [ "${OVL_DEMO_KEEP:-0}" = 1 ]; then
  trap 'echo "The demo files stay in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi

# Importing an image and reading an archive refuse to run as root: as root, the program runs as
# the user who called sudo, else as nobody, in a demo folder that user owns.
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    run_as=(setpriv "--reuid=$SUDO_UID" "--regid=${SUDO_GID:-$SUDO_UID}" --clear-groups)
    chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$work"
  else
    run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    chown 65534:65534 "$work"
  fi
fi
cd "$work"

# Prints a command as a user would type it, then runs it as that user.
show() {
  echo
  printf '$'
  printf ' %q' "$@"
  printf '\n'
}
ovl() {
  show ostrandvale-cli "$@"
  "${run_as[@]}" "$cli" "$@"
}
# The same, keeping the command's standard output in $output as well as printing it.
ovl_output() {
  show ostrandvale-cli "$@"
  output="$("${run_as[@]}" "$cli" "$@")"
  printf '%s\n' "$output"
}

show tools/make-demo-image.sh demo-disk.img
"${run_as[@]}" "$here/tools/make-demo-image.sh" demo-disk.img
"${run_as[@]}" mkdir archives

# Capture, then check what was written.
ovl archive --from-image demo-disk.img --out archives --label demo \
  --notes "Demo disk made by tools/make-demo-image.sh" </dev/null
archive="$(find archives -mindepth 1 -maxdepth 1 -type d -name 'archive-*' | head -n 1)"
if [ -z "$archive" ]; then
  echo "run-demo: the archive command made no archive folder in $work/archives" >&2
  exit 1
fi
ovl verify "$archive"
ovl info "$archive"

# Browse the disk's volumes ("N  filesystem  size" each), and from each take a file and a folder
# (browse lists a folder as "FILE  path  size" and "DIR   path  size" lines). A volume with no
# file at its top gives the first file of its first folder that holds one.
ovl_output browse "$archive"
volumes=()
while read -r number _; do
  [ -n "$number" ] && volumes+=("$number")
done <<<"$output"
# Sets $files and $folders to the entries of the listing in $output.
entries() {
  files=() folders=()
  local line entry
  while IFS= read -r line; do
    case "$line" in
      "FILE  "*) entry="${line#FILE  }"; files+=("${entry%  *}") ;;
      "DIR   "*) entry="${line#DIR   }"; entry="${entry%  *}"
                 [ "$entry" = lost+found ] || folders+=("$entry") ;;
    esac
  done <<<"$output"
}
"${run_as[@]}" mkdir extracted
for volume in "${volumes[@]}"; do
  ovl_output browse "$archive" --volume "$volume"
  entries
  if [ "${#folders[@]}" -eq 0 ]; then
    echo "run-demo: volume $volume of the demo disk holds no folder" >&2
    exit 1
  fi
  folder="${folders[0]}"
  top_folders=("${folders[@]}")
  for candidate in "${top_folders[@]}"; do
    [ "${#files[@]}" -eq 0 ] || break
    ovl_output browse "$archive" --volume "$volume" --path "$candidate"
    entries
  done
  if [ "${#files[@]}" -eq 0 ]; then
    echo "run-demo: volume $volume of the demo disk holds no file" >&2
    exit 1
  fi
  file="${files[0]}"
  for path in "$file" "$folder"; do
    ovl extract-files "$archive" "extracted/volume-$volume-${path//\//-}" --volume "$volume" --path "$path"
  done
done
show find extracted -type f
find extracted -type f | sort

# The list of every file the archive holds, from the catalog the capture made.
ovl list-files "$archive"
