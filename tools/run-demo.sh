#!/usr/bin/env bash
# Installs what is missing, builds, makes a small demo disk image (GPT with a FAT32 and an ext4
# partition), captures it into an archive with `archive --from-image`, verifies the archive and
# shows `info` about it. Everything happens in a temporary folder that is removed at the end
# (set OVL_DEMO_KEEP=1 to keep it and look around).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/install-deps.sh"
"$here/tools/build.sh" "$here/build"
cli="$here/build/ostrandvale-cli"

work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-demo.XXXXXX")"
if [ "${OVL_DEMO_KEEP:-0}" = 1 ]; then
  trap 'echo "The demo files stay in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi

# Importing an image and reading an archive refuse to run as root: as root, the program runs as
# the user who called sudo, else as nobody.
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
ovl() {
  echo
  echo "\$ ostrandvale-cli $*"
  "${run_as[@]}" "$cli" "$@"
}

image="$work/demo-disk.img"
"${run_as[@]}" "$here/tools/make-demo-image.sh" "$image"
out="$work/archives"
"${run_as[@]}" mkdir "$out"

ovl archive --from-image "$image" --out "$out" --label demo \
  --notes "Demo disk made by tools/make-demo-image.sh" </dev/null
archive="$(find "$out" -mindepth 1 -maxdepth 1 -type d -name 'archive-*' | head -n 1)"
if [ -z "$archive" ]; then
  echo "run-demo: the archive command made no archive folder in $out" >&2
  exit 1
fi
ovl verify "$archive"
ovl info "$archive"
