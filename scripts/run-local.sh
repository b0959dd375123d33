#!/usr/bin/env bash
# Sets up and builds vesk. Once the daemon exists this also starts a one-host store.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
echo "vesk: built in ${VESK_BUILD_DIR:-$top/build} (the daemon is not part of this build yet)"
