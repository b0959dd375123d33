#!/usr/bin/env bash
# Runs one fuzz target for a fixed time from its committed seeds: fuzz-run.sh <target> <seed dir> <seconds>
# <artifact dir>. New inputs go to a scratch corpus (the committed seeds stay as they are); a crash, a leak
# or a time-out of one input fails the run and leaves the input in the artifact directory.
set -euo pipefail
target=$1 seeds=$2 secs=$3 artifacts=$4
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
exec_args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536
           -artifact_prefix="$artifacts/$(basename "$target")-" -print_final_stats=1)
"$target" "${exec_args[@]}" "$work" "$seeds"
