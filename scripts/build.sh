#!/usr/bin/env bash
# Configures and builds the whole tree into ./build. Tests run from this build (RelWithDebInfo: optimised,
# with debug information); the benchmarks and the binaries to install are built as Release from the same
# sources (scripts/bench.sh sets VESK_BUILD_TYPE=Release and its own directory).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD_DIR:-$top/build}
type=${VESK_BUILD_TYPE:-RelWithDebInfo}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target ${VESK_BUILD_TARGETS:-all}
