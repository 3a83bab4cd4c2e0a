#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/install-deps.sh"
"$here/tools/build.sh" "$here/build"
ctest --test-dir "$here/build" --output-on-failure --parallel "$(nproc)" --timeout 900
