# Sourced by the filesystem readers' benchmarks (after `here`, the source tree, is set): the
# scratch folder, the drop to an unprivileged user, the archive of an image and the table around
# time_runs' rows that they all share. Reading commands and image imports refuse root, so when the
# script runs as root they run as nobody, and everything they touch is opened up for that user.
. "$here/bench/time_runs.sh"

# bench_args DEFAULT_RUNS "$@": the script's arguments, [build-folder] [runs], as $build and $runs;
# $cli is the built program, which must be there.
bench_args() {
    build="${2:-$here/build}"
    runs="${3:-$1}"
    cli="$build/ostrandvale-cli"
    need_programs "$cli"
}

# bench_builds FIRST [OTHER]: the build folders a capture benchmark times, as $builds (the source
# tree's build when FIRST is empty; OTHER, the build before a change, is timed too when given),
# each of which must hold the built program.
bench_builds() {
    builds=("${1:-$here/build}")
    [ -z "${2:-}" ] || builds+=("$2")
    need_programs "${builds[@]/%//ostrandvale-cli}"
}

# need_programs PATH...: stops unless each built program is there.
need_programs() {
    local program
    for program in "$@"; do [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }; done
}

# need_tools TOOL...: stops unless each peer tool is on the PATH.
need_tools() {
    local tool
    for tool in "$@"; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
}

# make_work NAME: $work, a scratch folder removed on exit; also sets $as_user, the prefix that
# runs a command as nobody (empty unless running as root).
make_work() {
    work="$(mktemp -d "${TMPDIR:-/tmp}/ovl-$1.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    chmod 755 "$work"
    as_user=()
    if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
}

# archive_image IMAGE OUT: archives the image into the folder OUT (made here) with
# `archive --from-image`, showing the capture's log if it fails; sets $archive to the archive.
archive_image() {
    mkdir "$2" && chmod 777 "$2"
    chmod 644 "$1"
    "${as_user[@]}" "$cli" archive --from-image "$1" --out "$2" --skip-par2 --skip-verify \
        </dev/null >/dev/null 2>"$work/capture.log" || { cat "$work/capture.log" >&2; exit 1; }
    archive="$(echo "$2"/archive-*)"
}

# time_opening: a table row for `browse <archive>`, the volume list alone: what opening the
# archive costs every reading command.
time_opening() {
    time_runs "browse <archive> (volume list only: opening the archive)" 1 "${as_user[@]}" "$cli" browse "$archive"
}

# time_catalog WHAT MIN_LINES: a table row for `catalog-files <archive>` of WHAT (such as
# "20,000 files"), which must list at least MIN_LINES lines.
time_catalog() {
    time_runs "catalog-files <archive> ($1)" "$2" "${as_user[@]}" "$cli" catalog-files "$archive"
}

# time_walk WHAT MIN_LINES: a table row for bench/fs/volume_walk_run ($walker) over the first
# volume of $archive: the catalog's reading path without the catalog.
time_walk() {
    time_runs "volume_walk_run <archive> 1 ($1)" "$2" "${as_user[@]}" "$walker" "$archive" 1
}
