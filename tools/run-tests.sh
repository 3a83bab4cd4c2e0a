#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end). Arguments are
# further CMake options for the build.
# The build is the Release build a packager makes, with warnings as errors and the standard
# library's precondition checks on, so a fault that only shows at -O3 or as an out-of-bounds
# index stops the run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/install-deps.sh"
"$here/tools/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=Release -DOVL_WERROR=ON -DOVL_GLIBCXX_ASSERTIONS=ON "$@"
ctest --test-dir "$here/build" --output-on-failure --parallel "$(nproc)" --timeout 900
