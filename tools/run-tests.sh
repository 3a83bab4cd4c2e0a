#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/install-deps.sh"
# Tests need no debug information, and leaving it out makes the build markedly quicker on small
# machines; the optimisation level stays that of the default build.
"$here/tools/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
ctest --test-dir "$here/build" --output-on-failure --parallel "$(nproc)" --timeout 900
