#!/usr/bin/env bash
# Builds the fuzz targets with clang (address and undefined-behaviour sanitizers, libFuzzer) into their
# own build directory and runs each for a short fixed time (VESK_FUZZ_SECONDS, default 15); a crash fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_FUZZ_BUILD_DIR:-$top/build-fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVESK_FUZZ_SECONDS="${VESK_FUZZ_SECONDS:-15}" "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
