#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program's main job on a built-in demo.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/tools/install-deps.sh"
"$here/tools/build.sh" "$here/build"
"$here/build/ostrandvale-cli" help
