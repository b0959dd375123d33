#!/bin/bash
# Data-set list appends and key-data reads of a one-host store beside RPUSH and LRANGE of Debian's
# redis-server on the same machine, in one run (ds_bench_client does the work and prints the ratios: above
# 1, ours is faster). Not part of ctest.
# Usage: ds_bench.sh <veskd> <vesk tool> <port picker> <ds_bench_client> [chunks] [reads]
set -u
for prog in redis-server redis-cli; do
    command -v $prog >/dev/null || { echo "$prog is not installed (scripts/setup.sh installs it)"; exit 1; }
done
WORK=$(mktemp -d /tmp/ds_bench_XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
. "$(dirname "$(readlink -f "$0")")/../tests/resp/veskd_one_host.sh"
DAEMON_PID=
veskd_one_host_start "$WORK" "$1" "$2" "$3"
rc=$?
[ -n "$DAEMON_PID" ] && PIDS+=("$DAEMON_PID")
[ $rc -eq 0 ] || exit 1
RPORT=$("$(readlink -f "$3")" 1)
redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" --loglevel warning \
    >"$WORK/redis.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do redis-cli -p "$RPORT" PING >/dev/null 2>&1 && break; sleep 0.05; done
VESK_HOME="$WORK/home" "$(readlink -f "$4")" "$RPORT" "${5:-2000}" "${6:-20000}"
