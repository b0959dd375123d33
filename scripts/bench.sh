#!/usr/bin/env bash
# Builds the benchmarks as the installed binaries are built (Release, from the same sources as the tests'
# RelWithDebInfo build) into ./build-release and runs them; each ends with the ratio of every compared
# case. Arguments name the benchmark programs to run (default: all that need no extra set-up).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BENCH_DIR:-$top/build-release}
progs=("$@")
if [ ${#progs[@]} -eq 0 ]; then
  progs=(runtime_locks_bench bench_runtime_queues bench_mspace bench_hash bench_comm bench_client bench_client_async)
  # The transport and partition benchmarks build namespace hosts: root only.
  [ "$(id -u)" -eq 0 ] && progs+=(bench_prot bench_part)
fi
VESK_BUILD_TYPE=Release VESK_BUILD_DIR=$build VESK_BUILD_TARGETS="${progs[*]}" "$top/scripts/build.sh"
for p in "${progs[@]}"; do
  echo "== $p"
  "$build/bench/$p"
done
