#!/usr/bin/env bash
# Sets up, builds and runs every test. This is what CI runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${VESK_BUILD_DIR:-$top/build}
cd "$build"
ctest -j "$(nproc)" --output-on-failure --timeout 600
# The fuzz targets, built with clang in their own build directory, each run briefly.
"$top/scripts/fuzz.sh"
