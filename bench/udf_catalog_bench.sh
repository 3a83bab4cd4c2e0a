#!/usr/bin/env bash
# Times cataloguing a whole UDF volume of 20,000 files: `catalog-files <archive>` of an archive of
# the image (made by `archive --from-image`) against `7zz l -tUdf` of the raw image, in one run.
# The image is a genisoimage -udf bridge disc holding one folder "big" of 20,000 small files
# (tools/make_udf_fixtures.py --files 20000). The archive's volume list alone is timed too: the
# difference is what the UDF reader's walk and the catalog cost. Goal: at most twice 7zz's time.
# Usage: bench/udf_catalog_bench.sh [build-folder] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/bench/reader_bench_support.sh"
bench_args 5 "$@"
need_tools genisoimage 7zz

make_work udf-catalog-bench
python3 "$here/tools/make_udf_fixtures.py" "$work" --files 20000 --name udf
image="$work/udf.iso"

archive_image "$image" "$work/out"

table_start
time_opening
time_catalog "20,000 entries" 20000
time_runs "7zz l -tUdf <raw image>" 20000 7zz l -tUdf "$image"
table_end
